// Listening sockets for the servers, and for anyone who wants raw streams.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace fwk::net {

class Listener {
 public:
  // "ip:port"; port 0 picks a free one (see Address).
  static Result<Listener> Tcp(const std::string& address);
  // Creates the socket file with `mode` before anyone can connect to it;
  // replaces a stale socket at `path`, never any other kind of file.
  static Result<Listener> Unix(const std::string& path, unsigned mode);

  Listener(Listener&& o) noexcept = default;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // A connected socket that the caller owns, and the peer's address.
  Result<std::pair<int, std::string>> Accept(const Context& ctx);
  // The bound "ip:port", or the socket path.
  const std::string& Address() const { return address_; }

 private:
  Listener(UniqueFd fd, std::string address, bool is_unix, unsigned long inode)
      : fd_(std::move(fd)), address_(std::move(address)), unix_(is_unix), inode_(inode) {}
  void Reset();

  UniqueFd fd_;
  std::string address_;
  bool unix_ = false;
  unsigned long inode_ = 0;
};

}  // namespace fwk::net
