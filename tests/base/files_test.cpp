/*
 * Tests the file helpers from base/files.h, each test in its own temporary directory. It covers
 * directory creation and atomic writes with their permission bits, and checks that a failed atomic
 * write keeps the previous contents. It also checks that a missing file reports kNotExist and that
 * a lock held by one process is refused to another. The lock test forks a child so the second
 * TryLock runs in a separate process, and the child's exit code carries its result back.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/files.h"

namespace fwk {
namespace {

namespace fs = std::filesystem;
using support::Mode;

class FilesTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ can read tmp_.path.
  support::TempDir tmp_{"fwk-files"};
  fs::path dir_ = tmp_.path;
};

TEST_F(FilesTest, AtomicWriteModesAndNoLeftovers) {
  ASSERT_TRUE(MakeDirs(dir_ / "a/b"));
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(dir_ / "a/b"), 0700u);
  fs::path f = dir_ / "a/b/state.json";
  // The second write replaces the first in place, and the expectations below check the result.
  ASSERT_TRUE(WriteFileAtomic(f, "one"));
  ASSERT_TRUE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(*ReadFile(f), "two");
  EXPECT_EQ(Mode(f), 0600u);
  // On success the write must leave no .tmp sibling behind.
  EXPECT_FALSE(fs::exists(dir_ / "a/b/state.json.tmp"));
}

TEST_F(FilesTest, FailedWriteKeepsOldFile) {
  fs::path f = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(f, "old"));
  // A directory in the way of the temporary file makes the write fail.
  fs::create_directory(dir_ / "state.json.tmp");
  EXPECT_FALSE(WriteFileAtomic(f, "new"));
  EXPECT_EQ(*ReadFile(f), "old");
}

TEST_F(FilesTest, MissingFileHasIdentity) {
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotExist));
  std::ofstream(dir_ / "file") << "x";
  // A regular file as a path component makes MakeDirs fail.
  EXPECT_FALSE(MakeDirs(dir_ / "file/sub"));
}

TEST_F(FilesTest, LockIsExclusiveAcrossProcesses) {
  fs::path lock_path = dir_ / "x.lock";
  auto held = FileLock::TryLock(lock_path);
  ASSERT_TRUE(held);
  pid_t pid = fork();
  if (pid == 0) {
    auto other = FileLock::TryLock(lock_path);
    // _exit skips the test framework's teardown in the child. Status 0 means the lock was refused
    // with kLocked.
    _exit(!other && other.error().Is(kLocked) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  { FileLock released = std::move(*held); }
  EXPECT_TRUE(FileLock::TryLock(lock_path));
}

}  // namespace
}  // namespace fwk
