/*
 * Small disk helpers for the piece files: path building, full positional writes whose failures
 * become errors naming the path, writing a bitmap to a temporary file, syncing a directory, and
 * counting pieces and their bytes.
 */
#include "piece/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/files.h"
#include "piece/hash.h"

namespace fwk::piece {

namespace fs = std::filesystem;

fs::path WithSuffix(const fs::path& dir, std::string_view base, std::string_view suffix) {
  std::string name(base);
  name += suffix;
  return dir / name;
}

Status PWriteAll(int fd, ByteView data, int64_t off, const fs::path& path) {
  if (WriteFullAt(fd, data, off_t(off)) != 0) return Fail(SystemError("write", path, errno));
  return {};
}

// O_TRUNC overwrites a stale temporary file, and fchmod sets the mode even when the file already
// existed. On any failure the temporary file is unlinked, so a partial bitmap is never left to be
// renamed into place.
bool WriteBits(const fs::path& tmp, const std::vector<uint8_t>& bits, bool durable) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = PWriteAll(fd, bits, 0, tmp).has_value() && ::fchmod(fd, 0600) == 0 && (!durable || ::fdatasync(fd) == 0);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int64_t CountBits(const std::vector<uint8_t>& bits) {
  int64_t n = 0;
  for (uint8_t b : bits) n += std::popcount(b);
  return n;
}

// Each present piece counts as a full kPieceSize, and the excess of all pieces' span over size is
// taken off when the short last piece is among them. With pieces of P bytes, a size of 2.5P and 3
// pieces, two present including the last give 2P - (3P - 2.5P) = 1.5P.
Presence Tally(int64_t present, bool has_last, int64_t size) {
  int64_t bytes = present * kPieceSize;
  if (has_last) bytes -= PieceCount(size) * kPieceSize - size;
  return {present, bytes};
}

}  // namespace fwk::piece
