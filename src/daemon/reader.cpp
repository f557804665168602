#include "daemon/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>

#include "base/fd.h"
#include "base/files.h"
#include "daemon/runtime.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

constexpr int64_t kDefaultAlignment = 4096;
// One piece: a run of small range requests then makes few part files.
constexpr int64_t kMinSpan = 1 << 20;
constexpr int64_t kCopyChunk = 8 << 20;

// The bytes at `offset` of an own file: fewer at its end, as it is now.
Result<Slices> LocateLocal(const std::string& path, int64_t offset, int64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  auto file = std::make_shared<const SharedFd>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  Slices out;
  out.AddFile(file, offset, size_t(std::clamp<int64_t>(int64_t(st.st_size) - offset, 0, length)));
  return out;
}

Status WriteAll(int fd, ByteView data, int64_t offset, const std::string& path) {
  if (WriteFullAt(fd, data, off_t(offset)) != 0) return Fail(SystemError("write", path, errno));
  return {};
}

// A new "fwk-<number>.part" in `dir`, readable and writable by its owner only.
Result<std::pair<UniqueFd, std::string>> CreatePart(const std::string& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/fwk-" + std::to_string(uint64_t(rd()) << 32 | rd()) + ".part";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), path};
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

Reader::Reader(TeamTree& tree, piece::Cache& cache, Runtime& runtime)
    : tree_(tree), cache_(cache), runtime_(runtime) {}

Result<size_t> Reader::ReadInto(const Context& ctx, const FileAt& at, int64_t offset, std::span<uint8_t> buf) {
  return CopyInto(Locate(ctx, at, offset, int64_t(buf.size())), buf);
}

Result<Slices> Reader::Locate(const Context& ctx, const FileAt& at, int64_t offset, int64_t length) {
  if (offset < 0) return Fail("negative offset");
  length = std::min(length, at.item.size - offset);
  if (length <= 0) return Slices();
  if (at.local_path) return LocateLocal(*at.local_path, offset, length);
  if (auto parts = runtime_.Get(); parts && parts->fetch) return parts->fetch->Locate(ctx, at.ref, offset, length);
  // Not on the team network (yet): what the cache holds still reads, which
  // is what pinning is for.
  auto file = cache_.File(at.ref.Key(), at.ref.size);
  if (!file) return Fail(file.error());
  auto slices = (*file)->Locate(offset, length);
  if (!slices) return Fail(Error(sched::kOffline).WithCause(slices.error()));
  return slices;
}

Result<Materialized> Reader::Materialize(const Context& ctx, const MaterializeRequest& req) {
  auto at = tree_.Lookup(req.id, req.version);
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
    if (::ftruncate(file.Get(), end) != 0) return Fail(SystemError("truncate", path, errno));
    // Filled before it is written, so never zeroed.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(std::min(end - start, kCopyChunk))]);
    for (int64_t pos = start; pos < end; pos += kCopyChunk) {
      int64_t n = std::min(end - pos, kCopyChunk);
      auto got = ReadInto(ctx, *at, pos, std::span(buf.get(), size_t(n)));
      if (!got) return Fail(got.error());
      if (auto s = WriteAll(file.Get(), ByteView(buf.get(), *got), pos, path); !s) return s;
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
