#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "index/helpers.h"
#include "index/index.h"

namespace fwk::index {
namespace {

using testing::Lstat;
using testing::SetModTime;
using testing::ShareDir;
using testing::Spit;
namespace fs = std::filesystem;

std::vector<std::string> Paths(const std::vector<team::FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

std::vector<std::string> ScanPaths(const fs::path& root) {
  auto files = Scan("s", root);
  EXPECT_TRUE(files) << files.error().Text();
  return files ? Paths(*files) : std::vector<std::string>{};
}

TEST(FileIDTest, DigestLayout) {
  // Expected values from an independent SHA-256 over the documented bytes.
  EXPECT_EQ(FileID("0123456789abcdef", "Day 1/A001.mov"), "3d1a45c170b6086d6d9cc914");
  EXPECT_EQ(FileID("s", "a.mov"), "5e2fa21f4c11197fc9c7b906");
  // The zero byte keeps share and path apart.
  EXPECT_NE(FileID("ab", "c"), FileID("a", "bc"));
}

TEST(VersionOfTest, DigestLayout) {
  struct Case {
    int64_t size, mtime;
    uint64_t inode;
    const char* want;
  };
  for (const Case& c : {Case{0, 0, 0, "9d908ecfb6b256de"}, Case{1048577, 1700000000123456789, 42, "c8acd96753bb1d49"},
                        Case{5, -1, UINT64_MAX, "93f4ee641d0b8538"}}) {
    EXPECT_EQ(VersionOf(c.size, c.mtime, c.inode), c.want) << c.size << " " << c.mtime << " " << c.inode;
  }
}

TEST_F(ShareDir, ScanLeavesOutHiddenTemporaryIconLinksAndOddFiles) {
  Spit(root_ / "a.mov");
  Spit(root_ / ".hidden.mov");
  Spit(root_ / "b.tmp");
  Spit(root_ / "Icon\r");
  Spit(root_ / ".cache/inside.mov");
  Spit(root_ / "render.tmp/inside.mov");  // an excluded folder is not entered
  fs::create_symlink(root_ / "a.mov", root_ / "link.mov");
  fs::create_symlink(outside_, root_ / "elsewhere");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ScanPaths(root_), std::vector<std::string>{"a.mov"});

  // Near misses of the rules are ordinary files.
  Spit(root_ / "B.TMP");       // the suffix is case-sensitive
  Spit(root_ / "Icon");        // no carriage return
  Spit(root_ / "x.tmp.mov");   // ".tmp" not at the end
  Spit(root_ / "Day 1/.x/y");  // hidden below a visible folder
  Spit(root_ / "Day 1/A001.mov");
  EXPECT_EQ(ScanPaths(root_), (std::vector<std::string>{"B.TMP", "Day 1/A001.mov", "Icon", "a.mov", "x.tmp.mov"}));
}

// A path that is not UTF-8 could not travel to members nor be read back
// after a restart: such names are left out, counted, and the rest stays.
TEST_F(ShareDir, ScanLeavesOutNamesThatAreNotUtf8) {
  struct Case {
    std::string path;
    bool listed;
  } cases[] = {
      {"ok.mov", true},
      {"\xc3\x89preuves/\xe6\x97\xa5\xe6\x9c\xac.mov", true},  // UTF-8 beyond ASCII
      {"caf\xe9.mov", false},                                  // Latin-1
      {"\xff\xfe/inner.mov", false},                            // a folder: nothing below it
      {"ok/\xc0\xaf.mov", false},                              // overlong "/"
      {"ok/\xed\xa0\x80.mov", false},                          // a surrogate
      {".hidden\xff", false},                                   // hidden anyway, not counted
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    Spit(root_ / c.path);
    if (c.listed) want.push_back(c.path);
  }
  std::ranges::sort(want);
  size_t not_utf8 = 0;
  auto files = Scan("s", root_, &not_utf8);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(Paths(*files), want);
  EXPECT_EQ(not_utf8, 4u);
}

TEST_F(ShareDir, ScanSortsByPathBytes) {
  // Byte order of whole paths: "-" (45) < "." (46) < "/" (47) < "0" (48), so
  // a folder's files fall between its neighbours' names; bytes above 127
  // come last.
  const std::vector<std::string> sorted = {
      "B.mov",       "a.mov",         "dir-a.mov", "dir.mov",  "dir/sub-b/a.mov",
      "dir/sub.mov", "dir/sub/z.mov", "dir/x.mov", "dir0.mov", "\xc3\xa9t\xc3\xa9.mov"};
  for (size_t k = sorted.size(); k-- > 0;) Spit(root_ / sorted[k]);
  EXPECT_EQ(ScanPaths(root_), sorted);
}

TEST_F(ShareDir, ScanEntryFields) {
  Spit(root_ / "Day 1/A001.mov", testing::Pattern(1048577));
  const int64_t mtime = 1700000000123456789;
  SetModTime(root_ / "Day 1/A001.mov", mtime);
  auto files = Scan("share1", root_);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  const team::FileEntry& e = files->front();
  struct stat st = Lstat(root_ / "Day 1/A001.mov");
  EXPECT_EQ(e.id, FileID("share1", "Day 1/A001.mov"));
  EXPECT_EQ(e.path, "Day 1/A001.mov");
  EXPECT_EQ(e.size, 1048577);
  EXPECT_EQ(e.mod_time, mtime);
  EXPECT_EQ(e.version, VersionOf(1048577, mtime, uint64_t(st.st_ino)));
}

TEST_F(ShareDir, RootErrorsEndTheScan) {
  auto missing = Scan("s", root_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist)) << missing.error().Text();

  Spit(root_ / "file.mov");
  EXPECT_FALSE(Scan("s", root_ / "file.mov"));
}

TEST_F(ShareDir, RootMayBeALinkButNothingBelowIt) {
  // The owner picked the link as the folder to share; links inside it are
  // another matter.
  Spit(outside_ / "inside/clip.mov");
  fs::create_symlink(outside_ / "inside", base_ / "via-link");
  EXPECT_EQ(ScanPaths(base_ / "via-link"), std::vector<std::string>{"clip.mov"});
}

// Runs `check` in a child process without root's power over permissions
// and returns its verdict.
bool AsOrdinaryUser(const fs::path& tree, const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  const uid_t nobody = 65534;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (::lchown(e.path().c_str(), nobody, nobody) != 0) return false;
  }
  if (::lchown(tree.c_str(), nobody, nobody) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 && check();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ShareDir, UnreadableBelowRootIsLeftOut) {
  Spit(root_ / "a.mov");
  Spit(root_ / "locked/b.mov");
  Spit(root_ / "sealed.mov");
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "sealed.mov", fs::perms::none);  // metadata is still readable
  EXPECT_TRUE(AsOrdinaryUser(base_, [&] {
    auto files = Scan("s", root_);
    return files && Paths(*files) == std::vector<std::string>{"a.mov", "sealed.mov"};
  }));

  fs::permissions(root_, fs::perms::none);
  EXPECT_TRUE(AsOrdinaryUser(base_, [&] { return !Scan("s", root_); }));
  fs::permissions(root_, fs::perms::owner_all);
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(ShareDir, RenameNewIDRewriteNewVersion) {
  Spit(root_ / "a.mov", "0123456789");
  SetModTime(root_ / "a.mov", 1000000000);
  auto before = Scan("s", root_);
  ASSERT_TRUE(before && before->size() == 1);

  Spit(root_ / "a.mov", "9876543210");  // same size, same inode, in place
  auto rewritten = Scan("s", root_);
  ASSERT_TRUE(rewritten && rewritten->size() == 1);
  EXPECT_EQ((*rewritten)[0].id, (*before)[0].id);
  EXPECT_EQ((*rewritten)[0].size, (*before)[0].size);
  EXPECT_NE((*rewritten)[0].version, (*before)[0].version);

  fs::rename(root_ / "a.mov", root_ / "b.mov");
  auto renamed = Scan("s", root_);
  ASSERT_TRUE(renamed && renamed->size() == 1);
  EXPECT_EQ((*renamed)[0].id, FileID("s", "b.mov"));
  EXPECT_NE((*renamed)[0].id, (*before)[0].id);
  EXPECT_EQ((*renamed)[0].version, (*rewritten)[0].version);  // metadata travels with the inode
}

}  // namespace
}  // namespace fwk::index
