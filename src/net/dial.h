// Opening connections: TCP with an explicit resolver override, Unix sockets,
// and the dialer hook through which other networks (the overlay) hand the
// HTTP client its connections.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"

namespace fwk::net {

// Name resolution decided by the caller: a host name, or ".suffix" for every
// name ending in it, maps to "ip" (the port stays) or "ip:port". An exact
// name wins over suffixes, and a longer suffix over a shorter one. TLS still
// checks the certificate against the name that was asked for.
using ResolveOverrides = std::map<std::string, std::string>;

// (ctx, "host:port") -> a connected stream, which the caller then owns.
using Dialer = std::function<Result<std::unique_ptr<Stream>>(const Context& ctx, const std::string& address)>;

// "host:port" after the overrides, as DialTcp would connect to it.
std::string ApplyOverrides(const std::string& address, const ResolveOverrides& overrides);

// Connects to "host:port", trying each resolved address in turn until ctx ends.
Result<int> DialTcp(const Context& ctx, const std::string& address, const ResolveOverrides& overrides = {});
Result<int> DialUnix(const Context& ctx, const std::string& path);

}  // namespace fwk::net
