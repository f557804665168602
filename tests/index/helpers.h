// A share folder in a temporary directory, with a second directory beside it
// that stands for the rest of the owner's disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "support/files.h"

namespace fwk::index::testing {

namespace fs = std::filesystem;

using support::Pattern;
using support::Spit;

inline void SetModTime(const fs::path& p, int64_t ns) {
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class ShareDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    Spit(outside_ / "secret.txt", "the owner's own business");
  }

  support::TempDir dir_{"fwk-index"};
  fs::path base_ = dir_.path, root_ = base_ / "Footage", outside_ = base_ / "private";
};

}  // namespace fwk::index::testing
