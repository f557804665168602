// A home folder of its own for each test, and the daemon's API over the real
// socket.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "net/client.h"
#include "paths/paths.h"
#include "support/files.h"

namespace fwk::daemon::testing {

// Points FWK_HOME at a fresh folder for the life of the object.
struct ScopedHome {
  support::TempDir dir{"fwk-daemon"};
  std::filesystem::path path = dir.path;
  ScopedHome() {
    ::setenv("FWK_HOME", path.c_str(), 1);
    ::unsetenv("FWK_SOCKET");
  }
  ~ScopedHome() { ::unsetenv("FWK_HOME"); }
};

// A raw request to the API socket, for the answers the client hides.
inline net::ClientResponse Raw(const std::string& method, const std::string& path, const std::string& body,
                               const net::Headers& headers) {
  net::ClientOptions options;
  options.unix_socket = paths::Socket();
  net::Client http(options);
  net::ClientRequest req;
  req.method = method;
  req.url = "http://fwkd" + path;
  req.headers = headers;
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  auto resp = http.Do(Context::Background(), std::move(req));
  return resp ? std::move(*resp) : net::ClientResponse{};
}

}  // namespace fwk::daemon::testing
