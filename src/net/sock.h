// Socket helpers shared inside the module.
#pragma once

#include <poll.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace fwk::net::internal {

Error Errno(std::string_view what, int err);
// Waits until fd has one of `events` or ctx ends (an eventfd wakes the wait,
// so this works on sockets that shutdown cannot wake, such as one connecting).
Status WaitFd(const Context& ctx, int fd, short events);
void SetNonBlocking(int fd, bool on);
// "ip:port" of the peer (IPv6 in brackets), or the Unix path, or "".
std::string PeerName(int fd);
std::string LocalName(int fd);
// Turns off Nagle on TCP sockets; a no-op on others.
void TuneSocket(int fd);

}  // namespace fwk::net::internal
