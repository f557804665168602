/*
 * Finds the addresses at which a peer might reach this computer, and tunes TCP data sockets so a
 * dead peer is noticed. InterfaceEndpoints walks the interfaces that are up, formats each IPv4 and
 * non-link-local IPv6 address with the given port, and merges the two lists with IPv4 first and
 * repeats dropped.
 */
#include "mesh/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/url.h"

namespace fwk::mesh {

std::vector<std::string> InterfaceEndpoints(uint16_t port) {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is empty rather than an error.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      v4.push_back(net::JoinHostPort(text, port));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs a zone, useless to a peer
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      v6.push_back(net::JoinHostPort(text, port));
    }
  }
  ::freeifaddrs(list);
  std::vector<std::string> out;
  // Merging v4 before v6 puts every IPv4 endpoint ahead of any IPv6 one; only the first copy of an
  // address shared by two interfaces is kept.
  for (auto* group : {&v4, &v6}) {
    for (auto& e : *group) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
  }
  return out;
}

void TuneDataSocket(int fd) {
  // Keepalive starts after 30 s idle and probes every 10 s, giving up after 3 misses (30 + 3×10 =
  // 60 s); the 60000 ms user timeout bounds unacknowledged writes to the same minute.
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned user_timeout = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace fwk::mesh
