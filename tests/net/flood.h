// Clients that hold a server's connections without asking anything: silent
// ones, and slow ones that send a request one byte a second and never
// finish it. For the tests of connection limits.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/dial.h"

namespace fwk::net::testing {

class Flood {
 public:
  // `trickle` is what the slow clients send, a byte a second; it must never
  // complete a request.
  Flood(const std::string& address, size_t idle, size_t slow, std::string trickle) : trickle_(std::move(trickle)) {
    // Two descriptors a connection when the server is in this process.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (size_t i = 0; i < idle + slow; ++i) {
      auto fd = DialTcp(Context::Background().WithTimeout(std::chrono::seconds(20)), address);
      if (!fd) break;
      (i < idle ? idle_ : slow_).push_back(*fd);
    }
    trickler_ = std::thread([this] {
      for (size_t at = 0; !stop_ && at < trickle_.size(); ++at) {
        for (int fd : slow_) (void)::send(fd, &trickle_[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Flood() {
    stop_ = true;
    trickler_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : slow_) ::close(fd);
  }

  size_t Opened() const { return idle_.size() + slow_.size(); }
  // Of every connection, how many the server has ended by now.
  size_t ClosedByServer() const {
    size_t closed = 0;
    for (const auto* list : {&idle_, &slow_}) {
      for (int fd : *list) {
        pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++closed;
      }
    }
    return closed;
  }

 private:
  std::string trickle_;
  std::vector<int> idle_;
  std::vector<int> slow_;
  std::atomic<bool> stop_ = false;
  std::thread trickler_;
};

// What a slow client trickles: a request head that never ends, and a TLS
// record that announces 16 KiB and never fills them.
inline std::string EndlessHead() { return "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a'); }
inline std::string EndlessTlsRecord() { return std::string("\x16\x03\x01\x40\x00\x01", 6) + std::string(4096, '\0'); }

}  // namespace fwk::net::testing
