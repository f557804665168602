// A TCP forwarder on loopback that stands between two nodes: it can refuse
// connections (the direct route is cut), pass them on, or flip one byte at
// a given offset of one direction (someone alters the traffic in flight).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/dial.h"

namespace fwk::mesh::testing {

class Forwarder {
 public:
  // Which stream to alter: from the dialler to the target, or back.
  enum class Direction { kToTarget, kFromTarget };
  struct Tamper {
    Direction direction;
    size_t offset;
  };

  explicit Forwarder(std::string target, std::optional<Tamper> tamper = std::nullopt)
      : target_(std::move(target)), tamper_(tamper) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    Open(0);
  }
  ~Forwarder() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (accept_.joinable()) accept_.join();
    if (fd_ >= 0) ::close(fd_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : open_) ::close(fd);
    ::close(wake_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

  // Closes the listening socket: connections to the address are refused.
  void Cut() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Listens on the same port again.
  void Restore() {
    if (accept_.joinable()) accept_.join();
    ::close(fd_);
    fd_ = -1;
    Open(port_);
  }

 private:
  void Open(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("forwarder: bind");
    }
    socklen_t len = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    accept_ = std::thread([this, fd = fd_] { AcceptLoop(fd); });
  }

  void AcceptLoop(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int in = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;  // shut down by Cut
      ++connections_;
      auto out = net::DialTcp(Context::Background().WithTimeout(std::chrono::seconds(5)), target_);
      if (!out) {
        ::close(in);
        continue;
      }
      ::fcntl(*out, F_SETFL, ::fcntl(*out, F_GETFL) & ~O_NONBLOCK);  // dialled non-blocking
      std::lock_guard lock(mu_);
      open_.push_back(in);
      open_.push_back(*out);
      pumps_.emplace_back([this, in, o = *out] { Pump(in, o, Direction::kToTarget); });
      pumps_.emplace_back([this, in, o = *out] { Pump(o, in, Direction::kFromTarget); });
    }
  }

  void Pump(int from, int to, Direction d) {
    char buf[16384];
    size_t seen = 0;
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (tamper_ && tamper_->direction == d && tamper_->offset >= seen && tamper_->offset < seen + size_t(n)) {
        buf[tamper_->offset - seen] ^= 0x01;
      }
      seen += size_t(n);
      if (::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  std::string target_;
  std::optional<Tamper> tamper_;
  int fd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::atomic<int> connections_ = 0;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace fwk::mesh::testing
