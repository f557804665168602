/*
 * Filesystem helpers on raw system calls, with UniqueFd closing each descriptor on every return
 * path. Each failing call's errno becomes an Error through SystemError, which gives ENOENT the
 * kNotExist identity so callers can test for a missing file. WriteFileAtomic writes a sibling temp
 * file, syncs it, renames it over the target, then syncs the directory. FileLock keeps its flock'd
 * descriptor open for as long as the lock should last.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/fd.h"

namespace fwk {

namespace fs = std::filesystem;

Error SystemError(std::string_view what, const fs::path& path, int err) {
  std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(err);
  if (err == ENOENT) return Error(kNotExist, text);
  return Error(text);
}

Status MakeDirs(const fs::path& dir) {
  // An empty path ends the recursion without creating anything.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing path that is not a directory fails as ENOTDIR instead of going on to mkdir.
    return Fail(SystemError("mkdir", dir, ENOTDIR));
  }
  // Parents are made first; the parent_path() != dir test stops at the root, whose parent is
  // itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDirs(dir.parent_path()); !s) return s;
  }
  // EEXIST counts as success, covering a directory that appeared between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", dir, errno));
  return {};
}

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  return WriteFileAtomic(path, [&](const WriteFn& write) { return write(data); });
}

Status WriteFileAtomic(const fs::path& path, const std::function<Status(const WriteFn& write)>& produce) {
  fs::path tmp = path;
  tmp += ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SystemError("create", tmp, errno));
  Status s = produce([&](std::string_view part) -> Status {
    if (WriteFull(fd.Get(), AsBytes(part)) != 0) return Fail(SystemError("write", tmp, errno));
    return {};
  });
  // open's mode applies only when it creates the file, so fchmod sets 0600 on a temp file that
  // already existed.
  if (s && ::fchmod(fd.Get(), 0600) != 0) s = Fail(SystemError("chmod", tmp, errno));
  if (s && ::fsync(fd.Get()) != 0) s = Fail(SystemError("sync", tmp, errno));
  // Close runs whatever happened before, and its error is kept only when nothing failed earlier,
  // so the first failure is the one returned.
  if (fd.Close() != 0 && s) s = Fail(SystemError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail(SystemError("rename", tmp, errno));
  // On any failure the temp file is removed and the target is left as it was.
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The rename itself must reach the disk before we call the write done.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.Valid()) ::fsync(dfd.Get());
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SystemError("open", path, errno));
  std::string out;
  if (ReadToEnd(fd.Get(), out) != 0) return Fail(SystemError("read", path, errno));
  return out;
}

Result<FileLock> FileLock::TryLock(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SystemError("open", path, errno));
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK from LOCK_NB means another descriptor holds the lock; kLocked lets callers tell
    // that apart from other failures.
    if (errno == EWOULDBLOCK) return Fail(Error(kLocked, "lock " + path.string() + ": file is locked"));
    return Fail(SystemError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace fwk
