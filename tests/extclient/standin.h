// A stand-in for the daemon on a Unix socket: it records each request byte
// for byte and answers it with fixed bytes, then closes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace fwk::extclient::testing {

class StandIn {
 public:
  // Unlinking first lets each case rebind the same path. The copy is capped at sun_path's size. If
  // bind or listen fails, ok_ stays false, and the thread's first accept fails, ending Serve.
  StandIn(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    ok_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown wakes the blocked accept so that Serve returns and join can finish. The socket is
  // closed only after the thread has ended.
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  bool Listening() const { return ok_; }
  int Accepted() const { return accepted_; }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Connections are handled one at a time: read the request, record it, send the whole reply, then
  // close. MSG_NOSIGNAL keeps a client that hangs up early from raising SIGPIPE.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::string got = ReadRequest(c);
      {
        std::lock_guard lock(mu_);
        last_ = got;
      }
      for (size_t sent = 0; sent < reply_.size();) {
        ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::close(c);
    }
  }

  // Headers, then as many body bytes as Content-Length says.
  static std::string ReadRequest(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = 0;
        // Content-Length counts only when it appears inside the headers. The 16 is the length of
        // "Content-Length: ".
        if (size_t at = got.find("Content-Length: "); at != std::string::npos && at < end) {
          want = std::stoul(got.substr(at + 16));
        }
        if (got.size() >= end + 4 + want) return got;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // On end of stream or an error, whatever arrived is returned as the request.
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }

  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  // Serve increments accepted_ while the test thread reads it, so it is atomic. last_ is guarded
  // by mu_ instead.
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace fwk::extclient::testing
