/*
 * Opens stream sockets and returns their raw descriptors. DialTcp first rewrites the address
 * through the caller's overrides. It then turns the host into addresses, either as a literal IP or
 * through the asynchronous system resolver, and tries each address with a nonblocking connect.
 * DialUnix builds a Unix socket address and goes through the same connect step. Every wait,
 * whether for the resolver, a connection or a full Unix backlog, stops when ctx ends.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/fd.h"
#include "net/sock.h"
#include "net/url.h"

namespace fwk::net {

namespace {

using namespace std::chrono_literals;
using internal::Errno;

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Tries the host as an IPv4 literal and then as IPv6, so such hosts never reach the resolver; any
// other name gives nullopt.
std::optional<Addr> Numeric(const std::string& host, uint16_t port) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// The system resolver, asked asynchronously so that ctx can cut the wait.
Result<std::vector<Addr>> Lookup(const Context& ctx, const std::string& host, uint16_t port) {
  // One allocation holds everything the resolver points into, so that an
  // abandoned lookup can be left to it whole.
  struct Pending {
    std::string name, service;
    addrinfo hints{};
    gaicb cb{};
  };
  // The Pending block lives on the heap and is freed on every path except a cancel that the
  // resolver refuses.
  auto* lookup = new Pending{host, std::to_string(port)};
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  gaicb* req = &lookup->cb;
  req->ar_name = lookup->name.c_str();
  req->ar_service = lookup->service.c_str();
  req->ar_request = &lookup->hints;
  gaicb* list[] = {req};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    delete lookup;
    return Fail("resolve " + host + ": " + ::gai_strerror(rc));
  }
  // The lookup is polled: each gai_suspend waits no longer than the span ctx.Remaining(20ms)
  // gives, and then ctx is checked again.
  while (::gai_error(req) == EAI_INPROGRESS) {
    if (ctx.Done()) {
      if (::gai_cancel(req) == EAI_NOTCANCELED) {
        // Still running inside the resolver: leave it the memory, a few
        // bytes per abandoned lookup.
        return Fail(*ctx.Err());
      }
      // A cancelled or already finished lookup falls through, so that its result, if any, is freed
      // along with the block.
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Remaining(20ms));
    timespec ts{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
    const gaicb* waiting[] = {req};
    ::gai_suspend(waiting, 1, &ts);
  }
  int rc = ::gai_error(req);
  std::vector<Addr> out;
  if (rc == 0) {
    for (addrinfo* ai = req->ar_result; ai != nullptr; ai = ai->ai_next) {
      Addr a;
      std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
    ::freeaddrinfo(req->ar_result);
  }
  delete lookup;
  // Once ctx has ended, its error is returned even if the lookup has just succeeded. An empty
  // answer also counts as a failure, so a successful return always holds at least one address.
  if (auto e = ctx.Err()) return Fail(*e);
  if (rc != 0) return Fail("resolve " + host + ": " + ::gai_strerror(rc));
  if (out.empty()) return Fail("resolve " + host + ": no addresses");
  return out;
}

Result<int> Connect(const Context& ctx, const Addr& a, const std::string& what) {
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Fail(Errno("socket", errno));
  auto fail = [&](Error e) { return Fail(Wrap("dial " + what, std::move(e))); };
  for (;;) {
    auto to = reinterpret_cast<const sockaddr*>(&a.ss);
    // The socket is nonblocking, so a TCP connect normally reports EINPROGRESS and completes
    // later; an immediate success hands back the descriptor at once.
    if (RetryEintr([&] { return ::connect(fd.Get(), to, a.len); }) == 0) return fd.Release();
    if (errno == EAGAIN && a.ss.ss_family == AF_UNIX) {
      // A full backlog: a Unix socket gives no readiness to wait for.
      if (!ctx.Sleep(5ms)) return fail(*ctx.Err());
      continue;
    }
    if (errno != EINPROGRESS) return fail(Errno("connect", errno));
    break;
  }
  // Writability only means the connect attempt has ended; whether it succeeded is read from
  // SO_ERROR, which holds for example ECONNREFUSED.
  if (auto s = internal::WaitFd(ctx, fd.Get(), POLLOUT); !s) return fail(s.error());
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(Errno("connect", err));
  return fd.Release();
}

}  // namespace

std::string ApplyOverrides(const std::string& address, const ResolveOverrides& overrides) {
  if (overrides.empty()) return address;
  auto split = SplitHostPort(address);
  if (!split) return address;
  auto& [host, port] = *split;
  // An exact host entry is taken first. Otherwise the longest ".suffix" that the host ends with
  // and is longer than wins: with ".example.com" and ".b.example.com", the host "a.b.example.com"
  // takes the second, while "example.com" itself matches neither.
  const std::string* target = nullptr;
  if (auto it = overrides.find(host); it != overrides.end()) {
    target = &it->second;
  } else {
    size_t best = 0;
    for (const auto& [name, value] : overrides) {
      if (name.size() > best && name.starts_with(".") && host.size() > name.size() && host.ends_with(name)) {
        best = name.size();
        target = &value;
      }
    }
  }
  if (target == nullptr) return address;
  if (SplitHostPort(*target)) return *target;
  return JoinHostPort(*target, port);
}

Result<int> DialTcp(const Context& ctx, const std::string& address, const ResolveOverrides& overrides) {
  std::string target = ApplyOverrides(address, overrides);
  auto split = SplitHostPort(target);
  if (!split) return Fail(split.error());
  auto& [host, port] = *split;
  // addrs is never empty here, because a literal gives one address and Lookup fails rather than
  // return none; so the loop below always sets last before it is used.
  std::vector<Addr> addrs;
  if (auto a = Numeric(host, port)) {
    addrs.push_back(*a);
  } else {
    auto found = Lookup(ctx, host, port);
    if (!found) return Fail(Wrap("dial " + address, found.error()));
    addrs = std::move(*found);
  }
  std::optional<Error> last;
  for (const auto& a : addrs) {
    auto fd = Connect(ctx, a, address);
    if (fd) return fd;
    last = fd.error();
    // After a failed address the loop moves on to the next one. If ctx has ended, it stops and
    // returns the error of the last attempt.
    if (ctx.Done()) break;
  }
  return Fail(*last);
}

Result<int> DialUnix(const Context& ctx, const std::string& path) {
  Addr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.ss);
  // The path needs room for a terminating NUL. The storage is zeroed, so that byte is already in
  // place, and the length counts it.
  if (path.size() >= sizeof un->sun_path) return Fail("dial " + path + ": socket path too long");
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  a.len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return Connect(ctx, a, path);
}

}  // namespace fwk::net
