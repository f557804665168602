#include "support/stderr.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace fwk::support {

CaptureStderr::CaptureStderr() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Read as it comes, so that a writer never blocks on a full pipe.
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu_);
      text_.append(buf, size_t(n));
      cv_.notify_all();
    }
    ::close(fd);
  });
}

bool CaptureStderr::WaitFor(const std::string& text, Clock::duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return text_.find(text) != std::string::npos; });
}

std::string CaptureStderr::Stop() {
  if (saved_ >= 0) {
    std::fflush(stderr);
    // The pipe ends when no descriptor writes to it any more.
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    reader_.join();
  }
  std::lock_guard lk(mu_);
  return text_;
}

}  // namespace fwk::support
