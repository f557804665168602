#include "daemon/tree.h"

#include <gtest/gtest.h>

namespace fwk::daemon {
namespace {

team::FileEntry Entry(std::string id, std::string path, int64_t size = 10) {
  return team::FileEntry{.id = std::move(id), .path = std::move(path), .size = size, .mod_time = 7, .version = "v1"};
}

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
  team::Catalog c;
  c.team = "Night Shoot";
  c.version = 3;
  c.members = {{.slug = "ana", .display = "Ana K"}, {.slug = "ben", .display = "Ben"}};
  c.shares = {Share("s1", "Rushes", "ana", {Entry("f1", "a.mov"), Entry("f2", "Day 1/Cam A/b.mov")})};
  return c;
}

std::vector<std::string> Names(const Tree& t, std::string_view folder) {
  std::vector<std::string> out;
  for (const std::string& id : t.children.at(std::string(folder))) out.push_back(t.items.at(id).name);
  return out;
}

TEST(Tree, AnotherMembersShareSitsUnderTheirFolder) {
  team::Catalog c = Rushes();
  Tree t = BuildTree(&c, "ben", {"f:s1:f2"});

  const std::string ana = DirID({"owner", "ana"});
  const std::string day1 = DirID({"dir", "s1", "Day 1"});
  const std::string cam = DirID({"dir", "s1", "Day 1/Cam A"});
  EXPECT_EQ(t.items.at("root").name, "Night Shoot");
  EXPECT_EQ(Names(t, "root"), (std::vector<std::string>{"My shares", "Shared with me"}));
  EXPECT_EQ(Names(t, "d:shared"), std::vector<std::string>{"Ana K"});
  EXPECT_TRUE(Names(t, "d:mine").empty());
  EXPECT_EQ(t.items.at(ana).parent, "d:shared");
  EXPECT_EQ(t.items.at("s:s1").parent, ana);
  // The folder before the file.
  EXPECT_EQ(Names(t, "s:s1"), (std::vector<std::string>{"Day 1", "a.mov"}));
  EXPECT_EQ(t.items.at(cam).parent, day1);

  const api::Item& b = t.items.at("f:s1:f2");
  EXPECT_EQ(b.parent, cam);
  EXPECT_EQ(b.name, "b.mov");
  EXPECT_EQ(b.owner, "ana");
  EXPECT_EQ(b.share, "s1");
  EXPECT_TRUE(b.pinned);
  EXPECT_FALSE(b.local);
  EXPECT_FALSE(t.items.at("f:s1:f1").pinned);
  EXPECT_EQ(t.files.at("f:s1:f2").source, "100.64.0.9:7451");
  EXPECT_EQ(t.files.at("f:s1:f2").file, "f2");
  EXPECT_EQ(day1.size(), 22u);
  EXPECT_EQ(day1.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(Tree, OwnShareSitsUnderMySharesWithoutAnOwnerFolder) {
  team::Catalog c = Rushes();
  Tree t = BuildTree(&c, "ana", {});
  EXPECT_EQ(t.items.at("s:s1").parent, "d:mine");
  EXPECT_TRUE(t.items.at("s:s1").local);
  EXPECT_TRUE(t.items.at("f:s1:f1").local);
  EXPECT_TRUE(Names(t, "d:shared").empty());
  EXPECT_FALSE(t.items.contains(DirID({"owner", "ana"})));
}

TEST(Tree, OwnerFoldersAreNamedAndShared) {
  team::Catalog c = Rushes();
  c.shares.push_back(Share("s2", "Grade", "ana", {}));
  c.shares.push_back(Share("s3", "Sound", "zoe", {}, false));
  Tree t = BuildTree(&c, "ben", {});
  // Two shares of one owner share the folder; an unknown owner's folder takes the slug.
  EXPECT_EQ(Names(t, "d:shared"), (std::vector<std::string>{"Ana K", "zoe"}));
  EXPECT_EQ(Names(t, DirID({"owner", "ana"})), (std::vector<std::string>{"Grade", "Rushes"}));
  EXPECT_FALSE(t.items.at(DirID({"owner", "zoe"})).online);
}

TEST(Tree, FoldersFirstThenNamesWithoutCase) {
  team::Catalog c;
  c.shares = {Share("s1", "S", "ana", {Entry("f1", "b.mov"), Entry("f2", "A.mov"), Entry("f3", "c/x.mov")})};
  Tree t = BuildTree(&c, "ben", {});
  EXPECT_EQ(Names(t, "s:s1"), (std::vector<std::string>{"c", "A.mov", "b.mov"}));
}

TEST(Tree, WithoutCatalogOnlyTheFixedFolders) {
  Tree t = BuildTree(nullptr, "ben", {});
  EXPECT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items.at("root").name, "");
  EXPECT_TRUE(t.items.contains("d:shared"));
  EXPECT_TRUE(t.items.contains("d:mine"));
}

TEST(Tree, FilesBelowAFolderAtAnyDepth) {
  team::Catalog c = Rushes();
  Tree t = BuildTree(&c, "ben", {});
  auto below = t.FilesBelow("s:s1");
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::string>{"f:s1:f1", "f:s1:f2"}));
  EXPECT_EQ(t.FilesBelow("f:s1:f1"), std::vector<std::string>{"f:s1:f1"});
  EXPECT_TRUE(t.FilesBelow("nothing").empty());
}

}  // namespace
}  // namespace fwk::daemon
