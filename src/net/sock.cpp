/*
 * Small socket helpers: errno-based error text, a poll that a Context can interrupt, switching
 * O_NONBLOCK, naming either end of a socket as "ip:port" or a Unix path, and turning off Nagle on
 * TCP. WaitFd pairs the socket with its own eventfd, and the context's done callback writes to
 * that eventfd, so ending the context wakes the poll even when nothing happens on the socket.
 */
#include "net/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "net/url.h"

namespace fwk::net::internal {

Error Errno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

Status WaitFd(const Context& ctx, int fd, short events) {
  if (auto e = ctx.Err()) return Fail(*e);
  // A fresh eventfd for each wait. It is non-blocking so the callback's write never blocks, and a
  // failure to create it is returned as an error.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(Errno("eventfd", errno));
  {
    auto reg = ctx.OnDone([w = wake.Get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
    });
    // Waits with no time limit, and any event on either fd ends the wait. Poll also reports
    // POLLERR and POLLHUP on the socket without being asked.
    pollfd fds[2] = {{fd, events, 0}, {wake.Get(), POLLIN, 0}};
    if (RetryEintr([&] { return ::poll(fds, 2, -1); }) < 0) return Fail(Errno("poll", errno));
  }
  // Checked again because a wake by the eventfd looks like success. A plain success does not say
  // which event fired, so callers retry their operation.
  if (auto e = ctx.Err()) return Fail(*e);
  return {};
}

void SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

namespace {

std::string Format(const sockaddr_storage& ss, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(in6.sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(ss);
    // The path length comes from the returned size, so an unnamed socket gives n = 0 and an empty
    // string.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un.sun_path, strnlen(un.sun_path, n));
  }
  return {};
}

}  // namespace

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Format(ss, len);
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Format(ss, len);
}

void TuneSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

}  // namespace fwk::net::internal
