#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fwk {

namespace fs = std::filesystem;

Error SystemError(std::string_view what, const fs::path& path, int err) {
  std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(err);
  if (err == ENOENT) return Error(kNotExist, text);
  return Error(text);
}

Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDirs(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", dir, errno));
  return {};
}

namespace {

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create", tmp, errno));
  Status s = WriteAll(fd, data, tmp);
  if (s && ::fchmod(fd, 0600) != 0) s = Fail(SystemError("chmod", tmp, errno));
  if (s && ::fsync(fd) != 0) s = Fail(SystemError("sync", tmp, errno));
  if (::close(fd) != 0 && s) s = Fail(SystemError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail(SystemError("rename", tmp, errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The rename itself must reach the disk before we call the write done.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<FileLock> FileLock::TryLock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(kLocked, "lock " + path.string() + ": file is locked"));
    return Fail(SystemError("lock", path, err));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fwk
