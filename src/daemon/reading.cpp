// File contents for the team folder: own files straight from this disk,
// other members' files through the fetch scheduler and the piece cache.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/tree.h"
#include "index/beneath.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

constexpr int64_t kDefaultAlignment = 4096;
// One piece: a run of small range requests then makes few part files.
constexpr int64_t kMinSpan = 1 << 20;
constexpr int64_t kCopyChunk = 8 << 20;

// Up to `length` bytes at `offset` of an own file; fewer at its end.
Result<Bytes> ReadLocal(const std::string& path, int64_t offset, int64_t length) {
  index::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.IsOpen()) return Fail(SystemError("open", path, errno));
  Bytes out(size_t(std::max<int64_t>(length, 0)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(f.Fd(), out.data() + got, out.size() - got, offset + int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

Status WriteAll(int fd, ByteView data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path, errno));
    data = data.subspan(size_t(n));
    offset += n;
  }
  return {};
}

// A new "fwk-<number>.part" in `dir`, readable and writable by its owner only.
Result<std::pair<index::File, std::string>> CreatePart(const std::string& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/fwk-" + std::to_string(uint64_t(rd()) << 32 | rd()) + ".part";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{index::File(fd), path};
    if (errno != EEXIST) return Fail(SystemError("create", path, errno));
  }
  return Fail("no free name for a part file in " + dir);
}

// The range a materialization covers, [start, end): the caller's range
// widened to the alignment and to at least one piece, within the file; the
// whole file when no length is given.
std::pair<int64_t, int64_t> Span(int64_t offset, int64_t length, int64_t alignment, int64_t size) {
  if (length <= 0 || size == 0) return {0, size};
  const int64_t a = alignment < 1 ? kDefaultAlignment : alignment;
  const int64_t start = offset / a * a;
  int64_t want = 0;
  if (__builtin_add_overflow(offset, length, &want)) want = INT64_MAX;
  want = std::max(want, start > INT64_MAX - kMinSpan ? INT64_MAX : start + kMinSpan);
  if (want >= size) return {start, size};
  int64_t end = want - want % a;
  if (end < want && __builtin_add_overflow(end, a, &end)) end = size;
  return {start, std::min(end, size)};
}

}  // namespace

// The bytes of a range within a file, own or remote.
Result<Bytes> Daemon::readRange(const Context& ctx, const FileAt& at, int64_t offset, int64_t length) {
  if (auto path = localPath(at.item)) return ReadLocal(*path, offset, length);
  if (auto fetch = fetcher()) return fetch->Read(ctx, at.ref, offset, length);
  // Not on the team network (yet): what the cache holds still reads, which
  // is what pinning is for.
  auto file = cache_->File(at.ref.Key(), at.ref.size);
  if (!file) return Fail(file.error());
  Bytes out(static_cast<size_t>(length));
  auto n = (*file)->ReadAt(out, offset);
  if (!n) return Fail(Error(sched::kOffline).WithCause(n.error()));
  out.resize(*n);
  return out;
}

Result<Bytes> Daemon::ReadAt(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                             int64_t length) {
  auto at = fileRef(id, version);
  if (!at) return Fail(at.error());
  if (offset < 0) return Fail("negative offset");
  if (length <= 0 || offset >= at->item.size) return Bytes{};
  return readRange(ctx, *at, offset, std::min(length, at->item.size - offset));
}

Result<Materialized> Daemon::Materialize(const Context& ctx, const MaterializeRequest& req) {
  auto at = fileRef(req.id, req.version);
  if (!at) return Fail(at.error());
  const int64_t size = at->item.size;
  if (req.offset < 0) return Fail("negative offset");
  auto [start, end] = Span(req.offset, req.length, req.alignment, size);
  if (size > 0 && start >= size) return Fail("range starts past EOF");

  if (auto s = MakeDirs(req.dir); !s) return Fail(s.error());
  auto part = CreatePart(req.dir);
  if (!part) return Fail(part.error());
  auto& [file, path] = *part;
  auto copy = [&]() -> Result<void> {
    if (::ftruncate(file.Fd(), end) != 0) return Fail(SystemError("truncate", path, errno));
    for (int64_t pos = start; pos < end; pos += kCopyChunk) {
      int64_t n = std::min(end - pos, kCopyChunk);
      auto bytes = readRange(ctx, *at, pos, n);
      if (!bytes) return Fail(bytes.error());
      if (auto s = WriteAll(file.Fd(), *bytes, pos, path); !s) return s;
    }
    return {};
  };
  if (Result<void> s = copy(); !s) {
    file.Close();
    ::unlink(path.c_str());
    return Fail(s.error());
  }
  file.Close();
  return Materialized{.path = path, .offset = start, .length = end - start};
}

}  // namespace fwk::daemon
