/*
 * Opens a relative path below a directory descriptor without leaving it. A path with an empty, "."
 * or ".." name, or a NUL byte, is refused first. Otherwise openat2 is asked to resolve it beneath
 * the directory with no links. Where openat2 is missing or refused, the path is walked one openat
 * per name instead. The atomic kernel_resolve flag is the only state shared between calls.
 */
#include "index/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "base/files.h"

namespace fwk::index {

// For example, "a/b" passes, while "/a", "a/", "a//b" and "a/../b" each produce an empty or dot
// name and fail.
bool IsCleanRelative(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view name = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// Cleared once the kernel turns openat2 down, so that we stop asking.
std::atomic<bool> kernel_resolve{true};

// Each new directory descriptor replaces the previous one in cur, so at most one is held open. For
// the first name, at is the caller's dir, which is never closed here.
Result<UniqueFd> OpenComponents(int dir, std::string_view rel, int flags) {
  UniqueFd cur;
  int at = dir;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string name(rel.substr(start, end == std::string_view::npos ? rel.npos : end - start));
    if (end == std::string_view::npos) {
      int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(SystemError("open", std::string(rel), errno));
      return UniqueFd(fd);
    }
    // O_PATH with O_NOFOLLOW would hand back the link itself, so the type is
    // checked on the descriptor rather than trusted from O_DIRECTORY alone.
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", std::string(rel), errno));
    UniqueFd next(fd);
    struct stat st;
    if (::fstat(next.Get(), &st) != 0) return Fail(SystemError("open", std::string(rel), errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SystemError("open", std::string(rel), ENOTDIR));
    cur = std::move(next);
    at = cur.Get();
    start = end + 1;
  }
}

}  // namespace

Result<UniqueFd> OpenBeneath(int dir, std::string_view rel, int flags, Resolve how) {
  // An unclean path fails with EXDEV before either resolver runs.
  if (!IsCleanRelative(rel)) return Fail(SystemError("open", std::string(rel), EXDEV));
  if (how == Resolve::kKernel && kernel_resolve.load(std::memory_order_relaxed)) {
    open_how oh{};
    oh.flags = uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
    oh.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string path(rel);
    long fd = RetryEintr([&] { return ::syscall(SYS_openat2, dir, path.c_str(), &oh, sizeof oh); });
    if (fd >= 0) return UniqueFd(int(fd));
    // ENOSYS: an old kernel; EPERM: a sandbox filter that refuses the call.
    if (errno != ENOSYS && errno != EPERM) return Fail(SystemError("open", path, errno));
    // Only ENOSYS or EPERM turns openat2 off, and then for every later call in the process. A
    // stale relaxed read costs at most one more refused call.
    kernel_resolve.store(false, std::memory_order_relaxed);
  }
  return OpenComponents(dir, rel, flags);
}

}  // namespace fwk::index
