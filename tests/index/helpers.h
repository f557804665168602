// A share folder in a temporary directory, with a second directory beside it
// that stands for the rest of the owner's disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace fwk::index::testing {

namespace fs = std::filesystem;

// Bytes whose every offset is told apart by its neighbours, so that a read
// from the wrong place shows.
inline Bytes Pattern(int64_t size, uint8_t seed = 0) {
  Bytes out(static_cast<size_t>(size));
  for (size_t k = 0; k < out.size(); ++k) out[k] = uint8_t((k * 7 + (k >> 12) + seed) % 251);
  return out;
}

inline void Spit(const fs::path& p, ByteView bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline void Spit(const fs::path& p, std::string_view text = "x") { Spit(p, AsBytes(text)); }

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
    char tmpl[] = "/tmp/fwk-index-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "Footage";
    outside_ = base_ / "private";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    Spit(outside_ / "secret.txt", "the owner's own business");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  fs::path base_, root_, outside_;
};

}  // namespace fwk::index::testing
