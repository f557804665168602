// The HTTP/1.1 client: over a Unix socket, TCP, TLS, or connections from a
// caller's dialer; pools of kept-alive connections per address, with limits
// on idle and on open connections (callers over the limit wait for a slot);
// an overall time limit per request; body limits; redirects only when asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/headers.h"
#include "net/stream.h"

namespace fwk::net {

inline const ErrorId kTooManyRedirects{"too many redirects"};

struct ClientOptions {
  // Every request goes over this Unix socket, whatever the URL's host.
  std::string unix_socket{};
  // Otherwise connections come from here ("host:port"); by default TCP
  // through DialTcp with `resolve`.
  Dialer dialer{};
  ResolveOverrides resolve{};
  // Trusted for https and wss besides the system store.
  std::string extra_ca_file{};
  // Kept-alive connections per address.
  size_t max_idle_per_host = 4;
  // Open connections per address, idle or busy; 0 for no limit.
  size_t max_conns_per_host = 0;
  // An idle connection is closed after this long.
  Clock::duration idle_timeout = std::chrono::seconds(90);
  // Overall limit for requests that set none; zero for none.
  Clock::duration timeout{};
  size_t max_header_bytes = 64 * 1024;
  std::string user_agent = "framewick";
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // http, https (ws and wss for Upgrade)
  Headers headers{};  // Host, when set, wins over the URL's
  std::string body{};
  // From the first byte sent to the last byte of the body read, including
  // the wait for a connection; zero takes the client's.
  Clock::duration timeout{};
  // A longer body is cut there (`truncated`), or fails with kBodyTooLarge.
  uint64_t max_body = 16 << 20;
  // The limit for error answers (status 400 and up), when set.
  std::optional<uint64_t> max_error_body{};
  bool fail_on_overflow = false;
  // Leave the body to ClientResponse::reader.
  bool stream = false;
  // Follow this many redirects; by default none, and the 3xx comes back.
  int max_redirects = 0;
};

// A response body read as it arrives. Reads use the request's context and
// time limit; the connection goes back to its pool at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Some bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // The body went past its limit and was cut.
  bool truncated = false;
  std::string url;  // after redirects
  std::unique_ptr<BodyReader> reader;  // with ClientRequest::stream
};

struct ClientUpgrade {
  ClientResponse response;
  // The connection after 101; null when the server answered otherwise.
  std::unique_ptr<Stream> stream;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ClientResponse> Do(const Context& ctx, ClientRequest request);
  // Sends the request with "Connection: Upgrade" and "Upgrade: protocol";
  // after a 101 the connection is the caller's raw stream.
  Result<ClientUpgrade> Upgrade(const Context& ctx, ClientRequest request, std::string_view protocol);
  // Closes every idle connection.
  void CloseIdle();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fwk::net
