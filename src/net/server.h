// The HTTP/1.1 server: on TCP, on a Unix socket, and on connections handed
// in from outside (the overlay's sockets). One thread per connection, at
// most `max_connections` of them per listener; every read and write has a
// time limit; Stop ends every connection and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/listener.h"
#include "net/request.h"
#include "net/tls.h"

namespace fwk::net {

struct ServerOptions {
  // From the connection's start (TLS handshake included), or from the
  // first byte of a later request, to the end of the request's head,
  // however the bytes trickle in; a client that stays silent is closed
  // after it.
  Clock::duration read_header_timeout = std::chrono::seconds(10);
  // For a request body.
  Clock::duration read_timeout = std::chrono::seconds(60);
  // For each write of a response.
  Clock::duration write_timeout = std::chrono::seconds(60);
  // Between requests on a kept-alive connection.
  Clock::duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 64 * 1024;
  // Connections open at once on each listener (and among those handed in).
  // A newcomer beyond it takes the place of the connection that has waited
  // longest for a request head, so that silent and slow clients make room
  // for real ones; when every connection is inside a request, the newcomer
  // is closed.
  size_t max_connections = 512;
  // A longer body gets 413, or with `truncate_body` is cut there (the rest
  // is read and dropped).
  uint64_t max_body_bytes = 1 << 20;
  bool truncate_body = false;
  // Serve TLS on every connection.
  std::optional<TlsServerConfig> tls{};
  // Context for log lines.
  std::string name = "http server";
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "ip:port" and serves; returns the bound address (port 0
  // picks a free one).
  Result<std::string> ListenTcp(const std::string& address);
  // Listens on a Unix socket with the given file mode.
  Status ListenUnix(const std::string& path, unsigned mode);
  Status Serve(Listener listener);
  // Serves one connection from outside, owned from here on; handlers see
  // its RemoteAddress() as the peer.
  Status ServeConn(std::unique_ptr<Stream> stream);

  // Closes the listeners, ends every connection (handlers' contexts end)
  // and waits for their threads. Never call it from a handler.
  void Stop();
  // Ends at Stop; handlers may tie work to it.
  const Context& Lifetime() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::net
