// Pieces: the unit in which remote files travel and are cached, and the hash
// that proves a piece is the owner's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/encoding.h"

namespace fwk::piece {

// Every piece but a file's last is exactly this long.
inline constexpr int64_t kPieceSize = 1048576;

// ceil(size / kPieceSize); an empty file has none.
constexpr int64_t PieceCount(int64_t size) { return size <= 0 ? 0 : (size - 1) / kPieceSize + 1; }

// The length of piece i of a file of `size` bytes; 0 outside the file.
constexpr int64_t PieceLength(int64_t size, int64_t i) {
  if (i < 0 || i >= PieceCount(size)) return 0;
  int64_t rest = size - i * kPieceSize;
  return rest < kPieceSize ? rest : kPieceSize;
}

// BLAKE3 of the bytes as 64 lowercase hex characters.
std::string Hash(ByteView data);

}  // namespace fwk::piece
