// How a cached version lies in the cache folder: "<base>.data" with the
// pieces, "<base>.bits" the bitmap of those written (replaced through
// "<base>.bits.tmp"), "<base>.hashes" their hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "piece/file.h"

namespace fwk::piece {

std::filesystem::path WithSuffix(const std::filesystem::path& dir, std::string_view base, std::string_view suffix);

Status PWriteAll(int fd, ByteView data, int64_t off, const std::filesystem::path& path);

// Writes the bitmap to `tmp`, synced when `durable`. Unsynced, a machine
// crash may leave it torn, which the checks after an unclean stop absorb.
bool WriteBits(const std::filesystem::path& tmp, const std::vector<uint8_t>& bits, bool durable);

// Makes renames and removals in `dir` durable.
bool SyncDir(const std::filesystem::path& dir);

int64_t CountBits(const std::vector<uint8_t>& bits);

// Bytes of `present` pieces of a file of `size`, the last piece among them
// or not.
Presence Tally(int64_t present, bool has_last, int64_t size);

}  // namespace fwk::piece
