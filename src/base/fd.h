// An owned file descriptor, and the loops that finish a read or a write
// whatever signals interrupt it. Header-only and the C library alone: the
// file manager's client, which links nothing of ours, uses it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace fwk {

// Closes its descriptor exactly once: when destroyed, reset or closed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; nothing is closed here any more.
  int Release() { return std::exchange(fd_, -1); }
  // Takes `fd` in place of the one held, which is closed.
  void Reset(int fd = -1) {
    if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }
  // Closes now and says how it went: a file's last write error may only
  // show here. 0, or -1 with errno set.
  int Close() {
    int fd = Release();
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR; its last result.
template <typename Call>
auto RetryEintr(Call call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// Reads at `offset` until `buf` is full or the file ends: the count read,
// or -1 with errno set.
inline ssize_t ReadFull(int fd, std::span<uint8_t> buf, off_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = RetryEintr([&] { return ::pread(fd, buf.data() + got, buf.size() - got, offset + off_t(got)); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Writes all of `data`: 0, or -1 with errno set.
inline int WriteFull(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return -1;
    if (n == 0) {
      // Nothing written and no error: carrying on would spin.
      errno = EIO;
      return -1;
    }
    data = data.subspan(size_t(n));
  }
  return 0;
}

// Writes all of `data` at `offset`: 0, or -1 with errno set.
inline int WriteFullAt(int fd, std::span<const uint8_t> data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    data = data.subspan(size_t(n));
    offset += off_t(n);
  }
  return 0;
}

// Appends what is left of the file (or the stream, to its end) to `out`,
// stopping once `out` holds more than `limit` bytes, which the caller
// checks: 0, or -1 with errno set.
inline int ReadToEnd(int fd, std::string& out, size_t limit = SIZE_MAX) {
  constexpr size_t kStep = 65536;
  while (out.size() <= limit) {
    size_t had = out.size();
    out.resize(had + kStep);
    ssize_t n = RetryEintr([&] { return ::read(fd, out.data() + had, kStep); });
    out.resize(had + size_t(n > 0 ? n : 0));
    if (n < 0) return -1;
    if (n == 0) break;
  }
  return 0;
}

}  // namespace fwk
