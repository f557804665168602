// The team folder's items by path, what a selection offers and which
// emblems an item wears.
#include "nautilus/team_index.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fwk::nautilus {
namespace {

using extclient::Item;

// A folder item that is online and has no owner, size or pin set.
Item Dir(std::string id, std::string parent, std::string name) {
  Item i;
  i.id = std::move(id);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.dir = true;
  i.online = true;
  return i;
}

// Every file is 100 bytes, online and owned by "ana". Pinned and local are only set when true and
// are otherwise left unset, so with cached 100 a file is wholly here and with 40 it is partly
// here.
Item File(std::string id, std::string parent, std::string name, bool pinned, int64_t cached, bool local = false) {
  Item i;
  i.id = std::move(id);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.size = 100;
  i.online = true;
  i.owner = "ana";
  if (pinned) i.pinned = true;
  i.cached = cached;
  if (local) i.local = true;
  return i;
}

// Shared with me/Ana/Rushes/{a.mov (kept), b.mov, Day 1/c.mov (partly
// here)}, a "Rushes 2" share beside it, and an own file under My shares.
TeamIndex Sample() {
  // No item has the id "root", yet Find("") below returns one with that id. "orphan.mov" points at
  // "d:gone", which is not in the list.
  return TeamIndex({
      Dir("d:shared", "root", "Shared with me"),
      Dir("d:mine", "root", "My shares"),
      Dir("d:ana", "d:shared", "Ana"),
      Dir("s:1", "d:ana", "Rushes"),
      Dir("s:2", "d:ana", "Rushes 2"),
      File("f:1:a", "s:1", "a.mov", true, 100),
      File("f:1:b", "s:1", "b.mov", false, 0),
      Dir("d:day", "s:1", "Day 1"),
      File("f:1:c", "d:day", "c.mov", false, 40),
      File("f:2:d", "s:2", "d.mov", false, 0),
      Dir("s:3", "d:mine", "Mine"),
      File("f:3:e", "s:3", "e.mov", false, 100, true),
      File("f:9:x", "d:gone", "orphan.mov", false, 0),
  });
}

TEST(TeamIndex, PlacesItemsByTheirNamesFromTheRoot) {
  TeamIndex index = Sample();
  ASSERT_NE(index.Find(""), nullptr);
  EXPECT_EQ(index.Find("")->id, "root");
  ASSERT_NE(index.Find("Shared with me/Ana/Rushes/Day 1/c.mov"), nullptr);
  EXPECT_EQ(index.Find("Shared with me/Ana/Rushes/Day 1/c.mov")->id, "f:1:c");
  EXPECT_EQ(index.Find("Shared with me/Ana/Rushes/ghost.mov"), nullptr);
  EXPECT_EQ(index.Find("orphan.mov"), nullptr) << "an item whose parent is unknown has no place";
  std::vector<std::string> below;
  // The expected order puts the Day 1 file first, ahead of a.mov and b.mov. The list leaves out
  // d.mov from the "Rushes 2" share and e.mov, which is local.
  for (const auto& f : index.RemoteFilesAt("Shared with me/Ana/Rushes")) below.push_back(f.item->id);
  EXPECT_EQ(below, (std::vector<std::string>{"f:1:c", "f:1:a", "f:1:b"})) << "not Rushes 2's, nor own files";
  // From the root there are four remote files: a, b, c and d. e.mov is local and orphan.mov has no
  // place, so neither is counted.
  EXPECT_EQ(index.RemoteFilesAt("").size(), 4u);
}

TEST(TeamIndex, OffersWhatTheSelectionCallsFor) {
  TeamIndex index = Sample();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool keep, free_up;
  };
  const std::string rushes = "Shared with me/Ana/Rushes/";
  // The cases expect Keep when some file isn't kept and Free Up when some file has cached bytes.
  // So c.mov, with 40 of 100 cached and no pin, gets both. a.mov, kept with all 100 bytes, gets
  // only Free Up. Own and unknown paths get neither.
  const Case cases[] = {
      {"a kept file", {rushes + "a.mov"}, false, true},
      {"a file not here", {rushes + "b.mov"}, true, false},
      {"a file partly here", {rushes + "Day 1/c.mov"}, true, true},
      {"kept and not", {rushes + "a.mov", rushes + "b.mov"}, true, true},
      {"a folder", {"Shared with me/Ana/Rushes 2"}, true, false},
      {"an own file", {"My shares/Mine/e.mov"}, false, false},
      {"an unknown path", {rushes + "ghost.mov"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer offer = OfferFor(index, c.paths);
    EXPECT_EQ(offer.keep, c.keep);
    EXPECT_EQ(offer.free_up, c.free_up);
  }
}

TEST(TeamIndex, EmblemsFollowTheItemsState) {
  // An offline owner's file is expected to wear "emblem-unreadable" whatever its pin or cache.
  Item offline = File("f:1:o", "s:1", "o.mov", false, 0);
  offline.online = false;
  Item offline_dir = Dir("s:1", "d:ana", "Rushes");
  offline_dir.owner = "ana";
  offline_dir.online = false;
  struct Case {
    const char* name;
    Item item;
    std::vector<std::string> want;
  };
  // Size is 100, so cached 100 counts as all here and 99 as still coming. An unpinned file at 99
  // wears no emblem.
  const Case cases[] = {
      {"kept, all here", File("f:1:a", "s:1", "a.mov", true, 100), {"emblem-downloads"}},
      {"kept, still coming", File("f:1:a", "s:1", "a.mov", true, 99), {"emblem-synchronizing"}},
      {"all here", File("f:1:a", "s:1", "a.mov", false, 100), {"emblem-default"}},
      {"partly here", File("f:1:a", "s:1", "a.mov", false, 99), {}},
      {"owner offline", offline, {"emblem-unreadable"}},
      {"a share of an offline owner", offline_dir, {"emblem-unreadable"}},
      {"own file", File("f:3:e", "s:3", "e.mov", false, 100, true), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Emblems(c.item), c.want);
  }
}

TEST(TeamIndex, ChangedNamesPathsWhoseRecordMovedOrAppeared) {
  TeamIndex before = Sample();
  // Against Sample, a.mov loses its pin, b.mov disappears and Ana's folder keeps its parent and
  // name.
  std::vector<Item> items = {Dir("d:shared", "root", "Shared with me"), Dir("d:ana", "d:shared", "Ana"),
                             Dir("s:1", "d:ana", "Rushes"), File("f:1:a", "s:1", "a.mov", false, 100)};
  TeamIndex after(items);
  std::vector<std::string> changed = after.Changed(before);
  EXPECT_NE(std::ranges::find(changed, "Shared with me/Ana/Rushes/a.mov"), changed.end()) << "unpinned";
  EXPECT_NE(std::ranges::find(changed, "Shared with me/Ana/Rushes/b.mov"), changed.end()) << "gone";
  EXPECT_EQ(std::ranges::find(changed, "Shared with me/Ana"), changed.end()) << "unchanged";
}

// "/h/Framewick2/a" starts with the mount's string but isn't below it, so the match goes by whole
// path components. The mount itself maps to "".
TEST(BelowMount, BelowTheMountOnly) {
  EXPECT_EQ(BelowMount("/h/Framewick", "/h/Framewick"), "");
  EXPECT_EQ(BelowMount("/h/Framewick", "/h/Framewick/My shares/a"), "My shares/a");
  EXPECT_EQ(BelowMount("/h/Framewick", "/h/Framewick2/a"), std::nullopt);
  EXPECT_EQ(BelowMount("/h/Framewick", "/h"), std::nullopt);
}

}  // namespace
}  // namespace fwk::nautilus
