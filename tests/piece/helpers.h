// A cache in a temporary folder and piece contents that every process can
// recompute from the file ID and the piece index.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "piece/cache.h"
#include "support/files.h"

namespace fwk::piece::testing {

namespace fs = std::filesystem;

// The bytes of piece i of the file `id` of `size` bytes.
inline Bytes Content(std::string_view id, int64_t size, int64_t i) {
  uint64_t x = std::hash<std::string_view>{}(id) ^ (uint64_t(i) * 0x9e3779b97f4a7c15ull);
  Bytes out(size_t(PieceLength(size, i)));
  for (size_t k = 0; k < out.size(); k += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && k + b < out.size(); ++b) out[k + b] = uint8_t(z >> (8 * b));
  }
  return out;
}

// The key of file `id` at `version`, of one owner's share.
inline Key K(std::string_view id, std::string_view version = "v1") {
  return Key{"owner", "share", std::string(id), std::string(version)};
}

using support::Mode;

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "data" / "cache";
    Reopen(0);
  }
  void TearDown() override { cache_.reset(); }

  // A fresh Cache over the same folder, as after a restart.
  void Reopen(int64_t capacity) {
    cache_.reset();
    auto c = Cache::Open(dir_, capacity);
    ASSERT_TRUE(c) << c.error().Text();
    cache_ = *c;
  }

  std::shared_ptr<File> Open(std::string_view id, int64_t size) {
    auto f = cache_->File(K(id, "v1"), size);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : nullptr;
  }

  // Stores the real bytes of piece i, checked against their hash.
  static void Put(File& f, int64_t i) {
    Bytes b = Content(f.Key().file_id, f.Size(), i);
    Status s = f.Put(i, b, Hash(b));
    ASSERT_TRUE(s) << s.error().Text();
  }

  fs::path Path(std::string_view id, std::string_view suffix) const {
    return dir_ / ("owner_share_" + std::string(id) + "_v1" + std::string(suffix));
  }

  support::TempDir tmp_{"fwk-piece"};
  fs::path root_ = tmp_.path;
  fs::path dir_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace fwk::piece::testing
