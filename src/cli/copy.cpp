/*
 * Copies a file in growing chunks through a caller's read function and writes the result via a
 * hidden file beside the destination. CopyChunks counts each chunk's bytes and retries transient
 * failures from the offset reached. It doubles the chunk after each full read. PartFile writes the
 * hidden file, and Commit syncs, closes and renames it; a file never committed is removed by the
 * destructor.
 */
#include "cli/copy.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"

namespace fwk::cli {

namespace fs = std::filesystem;

Status CopyChunks(int64_t size, const ReadFn& read, const client::ByteSink& sink, const CopyOptions& options) {
  int64_t copied = 0;
  int64_t chunk = std::max<int64_t>(options.first_chunk, 1);
  std::optional<Clock::time_point> failing_since;
  while (copied < size) {
    int64_t want = std::min(chunk, size - copied);
    int64_t got = 0;
    // A piece that would pass `want` is rejected before the sink sees it, so no bytes beyond the
    // asked range are written.
    auto counted = [&](ByteView b) -> Status {
      if (got + int64_t(b.size()) > want) {
        return Fail("the daemon sent more than the " + std::to_string(want) + " bytes asked for at offset " +
                    std::to_string(copied));
      }
      if (auto s = sink(b); !s) return s;
      got += int64_t(b.size());
      if (options.progress) options.progress(copied + got);
      return {};
    };
    Status s = read(copied, want, counted);
    // Bytes delivered by a read that then failed still count, so a retry resumes from the new
    // offset.
    copied += got;
    if (!s) {
      const auto now = Clock::now();
      // The retry window restarts whenever a failed read still made progress; with retry_for at 30
      // s, the copy ends when reads bring nothing for 30 s.
      if (!failing_since || got > 0) failing_since = now;
      if (copied == 0 || !options.transient || !options.transient(s.error()) ||
          now - *failing_since >= options.retry_for) {
        return s;
      }
      std::this_thread::sleep_for(options.retry_wait);
      continue;
    }
    failing_since.reset();
    if (got < want) {
      return Fail("the file ended after " + std::to_string(copied) + " of " + std::to_string(size) + " bytes");
    }
    // Growth stops at max_chunk: 1 MiB, 2, 4, 8, 16, then 16 onward; a first_chunk already above
    // max_chunk stays unchanged.
    chunk = std::min(chunk * 2, std::max(options.max_chunk, chunk));
  }
  return {};
}

Result<PartFile> PartFile::Create(const fs::path& dest) {
  fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string part = (dir / fmt::format(".{}.fwk-XXXXXX", dest.filename().string())).string();
  int fd = ::mkstemp(part.data());
  if (fd < 0) return Fail(SystemError("create", part, errno));
  // mkstemp makes it 0600; a copied clip gets the modes a new file would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return PartFile(dest, part, UniqueFd(fd));
}

PartFile::PartFile(PartFile&& o) noexcept
    : dest_(std::move(o.dest_)), part_(std::move(o.part_)), fd_(std::move(o.fd_)),
      committed_(std::exchange(o.committed_, true)) {}

PartFile::~PartFile() {
  // The move constructor sets committed_ on the moved-from object, so only the current owner
  // removes the part file.
  if (!committed_) ::unlink(part_.c_str());
}

Status PartFile::Write(ByteView data) {
  if (WriteFull(fd_.Get(), data) != 0) return Fail(SystemError("write", part_, errno));
  return {};
}

Status PartFile::Commit() {
  if (::fsync(fd_.Get()) != 0) return Fail(SystemError("sync", part_, errno));
  if (fd_.Close() != 0) return Fail(SystemError("close", part_, errno));
  if (::rename(part_.c_str(), dest_.c_str()) != 0) return Fail(SystemError("rename", dest_, errno));
  committed_ = true;
  return {};
}

fs::path Destination(std::string_view dest, std::string_view name, bool dest_is_dir) {
  if (dest.empty()) return fs::path(name);
  if (dest_is_dir || dest.ends_with('/')) return fs::path(dest) / name;
  return fs::path(dest);
}

}  // namespace fwk::cli
