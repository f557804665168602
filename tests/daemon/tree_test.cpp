/*
 * Checks how a Tree built from a team catalog, the local member's slug, per-share local roots and
 * a set of pinned item IDs arranges shares into a folder hierarchy and answers queries about it.
 * Small helpers assemble entries, shares and catalogs. Each case builds a Tree once and then reads
 * it back by string ID: "root", the fixed "d:shared" and "d:mine" folders, "s:" plus a share ID,
 * "f:" plus share and file IDs, and DirID values for owner folders and subfolders. The cases cover
 * placement, ordering, lookup round trips, online and local flags, folder totals and frame
 * sequences.
 */
#include "daemon/tree.h"

#include <gtest/gtest.h>

namespace fwk::daemon {
namespace {

// Every entry gets the same mod_time 7 and version "v1". Size defaults to 10, which is the number
// the folder-total case adds up.
team::FileEntry Entry(std::string id, std::string path, int64_t size = 10) {
  return team::FileEntry{.id = std::move(id), .path = std::move(path), .size = size, .mod_time = 7, .version = "v1"};
}

// All shares get the same source, so the Ref checks can confirm that a file's ref carries its
// share's source. The owner counts as online unless the caller passes false.
team::PublishedShare Share(std::string id, std::string name, std::string owner, std::vector<team::FileEntry> files,
                           bool online = true) {
  team::PublishedShare s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.owner = std::move(owner);
  s.source = "100.64.0.9:7451";
  s.owner_online = online;
  s.files = std::move(files);
  return s;
}

// One share "Rushes" of ana (Ana K) with a.mov and Day 1/Cam A/b.mov.
team::Catalog Rushes() {
  // The team name becomes the root's name. The second member owns nothing, so as the viewer it
  // sees only the first member's share.
  team::Catalog c;
  c.team = "Night Shoot";
  c.version = 3;
  c.members = {{.slug = "ana", .display = "Ana K"}, {.slug = "ben", .display = "Ben"}};
  c.shares = {Share("s1", "Rushes", "ana", {Entry("f1", "a.mov"), Entry("f2", "Day 1/Cam A/b.mov")})};
  return c;
}

// roots maps a share ID to its folder on this disk. std::less<> lets the map be searched with
// string_views. offline_source names a share source whose items must read as offline.
TreeInputs In(std::string me, std::string offline_source = "", std::map<std::string, std::string, std::less<>> roots = {}) {
  TreeInputs in;
  in.me = std::move(me);
  in.offline_source = std::move(offline_source);
  in.roots = std::move(roots);
  return in;
}

// The catalog is moved into a shared_ptr to const, and the Tree is built with no local roots and
// no offline source. pins holds item IDs, such as "f:s1:f2", that should read as pinned.
std::shared_ptr<const Tree> Build(team::Catalog c, std::string me, std::set<std::string> pins = {}) {
  return std::make_shared<const Tree>(std::make_shared<const team::Catalog>(std::move(c)), In(std::move(me)), pins);
}

// Uses EXPECT rather than ASSERT so that a missing ID is reported and the case carries on. It
// returns a default Item instead of calling Item on kNone.
api::Item At(const Tree& t, std::string_view id) {
  Tree::Node n = t.Find(id);
  EXPECT_NE(n, Tree::kNone) << id;
  return n == Tree::kNone ? api::Item{} : t.Item(n);
}

// Names come back in the Tree's own child order, which the ordering cases compare exactly.
std::vector<std::string> Names(const Tree& t, std::string_view folder) {
  std::vector<std::string> out;
  for (Tree::Node kid : t.Children(t.Find(folder))) out.emplace_back(t.Name(kid));
  return out;
}

TEST(Tree, AnotherMembersShareSitsUnderTheirFolder) {
  // The viewer is not the share's owner, and only f2 is pinned.
  auto tp = Build(Rushes(), "ben", {"f:s1:f2"});
  const Tree& t = *tp;

  // DirID turns path segments into an ID: {"owner", slug} for an owner folder and {"dir", share,
  // relative path} for a subfolder.
  const std::string ana = DirID({"owner", "ana"});
  const std::string day1 = DirID({"dir", "s1", "Day 1"});
  const std::string cam = DirID({"dir", "s1", "Day 1/Cam A"});
  EXPECT_EQ(At(t, "root").name, "Night Shoot");
  // The root holds exactly the two fixed folders, in this order.
  EXPECT_EQ(Names(t, "root"), (std::vector<std::string>{"My shares", "Shared with me"}));
  EXPECT_EQ(Names(t, "d:shared"), std::vector<std::string>{"Ana K"});
  EXPECT_TRUE(Names(t, "d:mine").empty());
  EXPECT_EQ(At(t, ana).parent, "d:shared");
  EXPECT_EQ(At(t, "s:s1").parent, ana);
  // The folder before the file.
  EXPECT_EQ(Names(t, "s:s1"), (std::vector<std::string>{"Day 1", "a.mov"}));
  EXPECT_EQ(At(t, cam).parent, day1);

  const api::Item b = At(t, "f:s1:f2");
  EXPECT_EQ(b.parent, cam);
  EXPECT_EQ(b.name, "b.mov");
  EXPECT_EQ(b.owner, "ana");
  EXPECT_EQ(b.share, "s1");
  EXPECT_TRUE(b.pinned);
  EXPECT_FALSE(b.local);
  EXPECT_FALSE(At(t, "f:s1:f1").pinned);
  // Ref gives what a fetch needs: the share's source and the file's catalog ID rather than the
  // tree ID.
  EXPECT_EQ(t.Ref(t.Find("f:s1:f2")).source, "100.64.0.9:7451");
  EXPECT_EQ(t.Ref(t.Find("f:s1:f2")).file, "f2");
  // A DirID has 22 characters, and every character after the first two is lowercase hexadecimal.
  EXPECT_EQ(day1.size(), 22u);
  EXPECT_EQ(day1.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(Tree, OwnShareSitsUnderMySharesWithoutAnOwnerFolder) {
  // When the viewer owns the share, the share sits directly under "d:mine", is marked local, and
  // gets no owner folder.
  auto t = Build(Rushes(), "ana");
  EXPECT_EQ(At(*t, "s:s1").parent, "d:mine");
  EXPECT_TRUE(At(*t, "s:s1").local);
  EXPECT_TRUE(At(*t, "f:s1:f1").local);
  EXPECT_TRUE(Names(*t, "d:shared").empty());
  EXPECT_EQ(t->Find(DirID({"owner", "ana"})), Tree::kNone);
}

TEST(Tree, OwnFilesLieUnderTheShareRootOnThisDisk) {
  // With s1 rooted at a folder on this disk, LocalPath joins that root with the file's relative
  // path. A viewer with no root for the share gets nullopt.
  auto t = std::make_shared<const Tree>(std::make_shared<const team::Catalog>(Rushes()),
                                        In("ana", "", {{"s1", "/footage/Rushes"}}),
                                        std::set<std::string>{});
  EXPECT_EQ(t->LocalPath(t->Find("f:s1:f2")), "/footage/Rushes/Day 1/Cam A/b.mov");
  auto theirs = Build(Rushes(), "ben");
  EXPECT_EQ(theirs->LocalPath(theirs->Find("f:s1:f2")), std::nullopt);
}

TEST(Tree, OwnerFoldersAreNamedAndShared) {
  team::Catalog c = Rushes();
  // s2 has the same owner as s1. s3's owner is not among the members and is offline.
  c.shares.push_back(Share("s2", "Grade", "ana", {}));
  c.shares.push_back(Share("s3", "Sound", "zoe", {}, false));
  auto t = Build(c, "ben");
  // Two shares of one owner share the folder; an unknown owner's folder takes the slug.
  EXPECT_EQ(Names(*t, "d:shared"), (std::vector<std::string>{"Ana K", "zoe"}));
  EXPECT_EQ(Names(*t, DirID({"owner", "ana"})), (std::vector<std::string>{"Grade", "Rushes"}));
  // The owner folder of a member who is offline is itself offline.
  EXPECT_FALSE(At(*t, DirID({"owner", "zoe"})).online);
}

TEST(Tree, TheHostsSharesAreOfflineWhileItIsOutOfReach) {
  team::Catalog c = Rushes();
  c.shares.push_back(Share("s2", "Grade", "zoe", {Entry("g1", "g.mov")}));
  c.shares.back().source = "100.64.0.1:7451";
  // offline_source matches s2's source, so s2's items read as offline even though their owner is
  // flagged online. s1, which has a different source, stays online.
  auto t = std::make_shared<const Tree>(std::make_shared<const team::Catalog>(c),
                                        In("ben", "100.64.0.1:7451"),
                                        std::set<std::string>{});
  EXPECT_FALSE(At(*t, "f:s2:g1").online);
  EXPECT_FALSE(At(*t, DirID({"owner", "zoe"})).online);
  EXPECT_TRUE(At(*t, "f:s1:f1").online);
}

TEST(Tree, FoldersFirstThenNamesWithoutCase) {
  team::Catalog c;
  c.shares = {Share("s1", "S", "ana", {Entry("f1", "b.mov"), Entry("f2", "A.mov"), Entry("f3", "c/x.mov")})};
  // The folder "c" comes first. The files follow in order ignoring case, so "A.mov" comes before
  // "b.mov".
  EXPECT_EQ(Names(*Build(c, "ben"), "s:s1"), (std::vector<std::string>{"c", "A.mov", "b.mov"}));
}

TEST(Tree, WithoutCatalogOnlyTheFixedFolders) {
  // With no catalog, Count is 3: the root and the two fixed folders. The root's name is empty.
  Tree t(nullptr, In("ben"), {});
  EXPECT_EQ(t.Count(), 3u);
  EXPECT_EQ(At(t, "root").name, "");
  EXPECT_NE(t.Find("d:shared"), Tree::kNone);
  EXPECT_NE(t.Find("d:mine"), Tree::kNone);
}

TEST(Tree, EveryItemIsFoundByItsIdAndByNameInItsFolder) {
  team::Catalog c = Rushes();
  // The same file ID twice keeps the first; names differing only in case are two files.
  c.shares[0].files.push_back(Entry("f1", "dup.mov"));
  c.shares[0].files.push_back(Entry("f3", "A.MOV"));
  auto t = Build(c, "ben");
  EXPECT_EQ(At(*t, "f:s1:f1").name, "a.mov");
  // Nodes are numbered densely from 0 to Count-1, and each one's Id must Find back to it. Node 0
  // is the root, which has no parent, so the Child check skips it.
  for (Tree::Node n = 0; n < t->Count(); ++n) {
    const std::string id = t->Id(n);
    EXPECT_EQ(t->Find(id), n) << id;
    if (n == 0) continue;
    const api::Item item = t->Item(n);
    EXPECT_EQ(t->Child(t->Find(item.parent), item.name), n) << id;
  }
  const Tree::Node top = t->Find("s:s1");
  // "dup.mov" was never inserted. "A.mov" misses because Child matches names exactly, and the file
  // is "A.MOV".
  EXPECT_EQ(t->Child(top, "dup.mov"), Tree::kNone);
  EXPECT_EQ(t->Child(top, "A.mov"), Tree::kNone);
  // A file node has no children, so Child on it finds nothing.
  EXPECT_EQ(t->Child(t->Find("f:s1:f1"), "x"), Tree::kNone);
  // Unknown shares and files, a bare prefix, a made-up folder ID and an empty string all give
  // kNone.
  for (std::string_view id : {"f:s1:nope", "f:s9:f1", "f:", "d:0000", "s:s9", ""}) EXPECT_EQ(t->Find(id), Tree::kNone) << id;
}

TEST(Tree, FolderFiguresCountEveryFileBelow) {
  team::Catalog c = Rushes();
  // Raising f2's mod_time to 99 shows that a folder's mtime is the largest mtime among the files
  // below it.
  c.shares[0].files[1].mod_time = 99;
  c.shares[0].files.push_back(Entry("f3", "Day 1/c.mov", 5));
  auto t = Build(c, "ben", {"f:s1:f2", "f:s1:f3"});
  // Worked totals: s1 holds f1 (10), f2 (10) and f3 (5), giving 3 files and size 25. "Day 1" holds
  // f2 and f3, giving 2 files, both pinned, and size 15. The root matches s1 because s1 is the
  // only share. "d:mine" is empty, so every figure is 0.
  struct Case {
    std::string id;
    int64_t files, pinned, size, mtime;
  } cases[] = {
      {"s:s1", 3, 2, 25, 99},
      {DirID({"dir", "s1", "Day 1"}), 2, 2, 15, 99},
      {"root", 3, 2, 25, 99},
      {"d:mine", 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const Tree::Figures& f = t->FolderFigures(t->Find(k.id));
    EXPECT_EQ(f.files, k.files);
    EXPECT_EQ(f.pinned, k.pinned);
    EXPECT_EQ(f.size, k.size);
    EXPECT_EQ(At(*t, k.id).mtime, k.mtime);
  }
}

TEST(Tree, FilesBelowAFolderAtAnyDepth) {
  auto t = Build(Rushes(), "ben");
  std::vector<std::string> below;
  // FilesBelow promises no order, so the IDs are sorted before comparing.
  for (Tree::Node n : t->FilesBelow(t->Find("s:s1"))) below.push_back(t->Id(n));
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::string>{"f:s1:f1", "f:s1:f2"}));
  // Called on a file, FilesBelow returns just that file.
  EXPECT_EQ(t->FilesBelow(t->Find("f:s1:f1")), std::vector<Tree::Node>{t->Find("f:s1:f1")});
}

TEST(Tree, FramesOfAFolderAreLinkedAsOneSequence) {
  team::Catalog c;
  // The frames are listed out of order, and a text file sits in the same folder.
  c.shares = {Share("s1", "Plates", "ana",
                    {Entry("f3", "sh/p.0003.dpx"), Entry("f1", "sh/p.0001.dpx"), Entry("f2", "sh/p.0002.dpx"),
                     Entry("f9", "sh/notes.txt")})};
  auto t = Build(c, "ben");
  // f2 is frame index 1 because frames are ordered by their number, not by catalog order. All
  // frames share one sequence object, and the text file has no sequence.
  sched::FileRef second = t->Ref(t->Find("f:s1:f2"));
  ASSERT_TRUE(second.sequence);
  EXPECT_EQ(second.frame, 1u);
  ASSERT_EQ(second.sequence->frames.size(), 3u);
  EXPECT_EQ(second.sequence->frames[2].file, "f3");
  EXPECT_EQ(t->Ref(t->Find("f:s1:f3")).sequence, second.sequence);
  EXPECT_FALSE(t->Ref(t->Find("f:s1:f9")).sequence);
}

}  // namespace
}  // namespace fwk::daemon
