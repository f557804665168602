/*
 * Opens listening TCP and Unix stream sockets and accepts connections from them. Tcp takes only a
 * numeric IPv4 or IPv6 address and reports the address actually bound. Unix binds under a
 * temporary name in the same folder, sets the file's mode, renames it into place and records its
 * inode, so that Reset later removes the file only while it is still this socket. Accept waits on
 * the context for readiness and retries transient accept errors, so each call yields one
 * connection or the context's end.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "net/sock.h"
#include "net/url.h"

namespace fwk::net {

using internal::Errno;

Result<Listener> Listener::Tcp(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto& [host, port] = *split;
  // ss is zeroed and large enough for either family, so the fields left unset in sockaddr_in or
  // sockaddr_in6 are zero; len records which of the two was filled.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first; "::1" fails it and is then parsed as IPv6, while a name such as
  // "localhost" is never resolved and falls to the error below.
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    return Fail("listen " + address + ": want a numeric IP address");
  }
  // Non-blocking, so that Accept waits on the context in WaitFd and a wakeup with nothing to
  // accept gives EAGAIN rather than blocking.
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Fail(Errno("listen " + address, errno));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The kernel queues up to 512 completed connections before Accept takes them.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.Get(), 512) != 0) {
    return Fail(Errno("listen " + address, errno));
  }
  std::string bound = internal::LocalName(fd.Get());
  return Listener(std::move(fd), std::move(bound), false, 0);
}

Result<Listener> Listener::Unix(const std::string& path, unsigned mode) {
  sockaddr_un un{};
  // sun_path must keep room for the terminating NUL, which the zeroed un supplies, so a path of
  // exactly sizeof sun_path bytes is refused.
  if (path.size() >= sizeof un.sun_path) return Fail("listen " + path + ": socket path too long");
  struct stat st{};
  // Only a missing path or an existing socket may go on; lstat does not follow links, so a symlink
  // at path is refused too.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Fail("listen " + path + ": a file that is not a socket is in the way");
  }
  // Bound under a private name, given its mode, then renamed into place:
  // nobody can connect before the mode holds. A path too long for the
  // private name is bound in place, guarded then only by its folder's mode.
  auto slash = path.rfind('/');
  // "/run/app.sock" in process 4242 gives "/run/.s4242"; a path without a slash puts ".s4242" in
  // the current directory.
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".s" +
                     std::to_string(::getpid());
  if (temp.size() >= sizeof un.sun_path) temp = path;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, temp.data(), temp.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Fail(Errno("listen " + path, errno));
  ::unlink(temp.c_str());
  // Every failure from here on removes whatever bind created under temp.
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return Fail(Errno("listen " + path, err));
  };
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return fail(errno);
  // The mode is set before listen and before the rename, so the file is never reachable at path
  // with any other mode.
  if (::chmod(temp.c_str(), mode) != 0) return fail(errno);
  if (::listen(fd.Get(), 512) != 0) return fail(errno);
  // rename replaces a stale socket at path in one step, with no moment where path is missing.
  if (temp != path && ::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // An inode of 0 is recorded when stat fails; Reset compares it against the file at path before
  // unlinking.
  unsigned long inode = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  return Listener(std::move(fd), path, true, inode);
}

// Reset first closes this listener's own socket and removes its own file, before o's members take
// their place.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::move(o.fd_);
    address_ = std::move(o.address_);
    unix_ = o.unix_;
    inode_ = o.inode_;
  }
  return *this;
}

Listener::~Listener() { Reset(); }

void Listener::Reset() {
  // A listener with no valid descriptor has nothing to close and leaves the path alone.
  if (!fd_.Valid()) return;
  fd_.Reset();
  struct stat st{};
  // Only our own socket: another server may have replaced it since.
  if (unix_ && ::stat(address_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(address_.c_str());
}

Result<std::pair<int, std::string>> Listener::Accept(const Context& ctx) {
  for (;;) {
    if (auto s = internal::WaitFd(ctx, fd_.Get(), POLLIN); !s) return Fail(s.error());
    // The accepted socket gets close-on-exec only; it does not inherit the listener's non-blocking
    // flag.
    int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::string peer = unix_ ? std::string() : internal::PeerName(fd);
      return std::pair{fd, std::move(peer)};
    }
    // A connection aborted before it was taken, a signal, or a wakeup whose connection is already
    // gone: wait again.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: wait for some to come back rather than spin.
      using namespace std::chrono_literals;
      if (!ctx.Sleep(50ms)) return Fail(*ctx.Err());
      continue;
    }
    // Any other errno ends Accept with an error.
    return Fail(Errno("accept", errno));
  }
}

}  // namespace fwk::net
