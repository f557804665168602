// The local API: HTTP/1.1 with JSON bodies on the daemon's Unix socket,
// guarded by the token in run/token.
#pragma once

#include <string>

#include "base/error.h"
#include "net/listener.h"
#include "net/request.h"

namespace fwk::daemon {

class Daemon;

// Authenticates, routes and answers every request for `d`.
net::Handler APIHandler(Daemon& d, std::string token);

// Serves the API on `listener` until the daemon closes.
Result<void> ServeAPI(Daemon& d, net::Listener listener, const std::string& token);

// Binds the API's socket at `path` (its directory 0700, the socket 0600),
// replacing a stale socket left by a crashed daemon.
Result<net::Listener> ListenAPI(const std::string& path);

}  // namespace fwk::daemon
