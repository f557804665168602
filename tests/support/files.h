// Temporary folders and file contents for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace fwk::support {

// A fresh folder under the system's temporary directory, removed with
// everything in it at the end of its life.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "fwk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(std::string_view name) const { return (path / name).string(); }

  std::filesystem::path path;
};

// Bytes that differ at every offset from their neighbours, so a piece from
// the wrong place shows.
Bytes Pattern(int64_t size, uint8_t seed = 0);

// Writes the file whole, making its folders first.
void Spit(const std::filesystem::path& p, ByteView bytes);
void Spit(const std::filesystem::path& p, std::string_view text = "x");

// The permission bits of what the path names; 0 when it cannot be read.
unsigned Mode(const std::filesystem::path& p);

}  // namespace fwk::support
