// What a server handler gets: the request, read whole within the server's
// limits, and a writer for the answer (whole, streamed, or an upgrade).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/stream.h"

namespace fwk::net {

struct Request {
  std::string method;
  std::string target;    // as sent: "/v1/items/a%2Fb?x=1"
  std::string raw_path;  // still escaped: "/v1/items/a%2Fb"
  std::string path;      // decoded: "/v1/items/a/b"
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  // The peer as the caller should see it: "ip:port" from the socket, or the
  // address handed in with the connection; empty on a Unix socket.
  std::string remote_address;
  // Filled by the router: "{id}" in the pattern, decoded, so "%2F" is a "/"
  // inside the value and never a separator.
  std::map<std::string, std::string> params;
  // Ends when the server stops or the handler returns. A client that shuts
  // its sending side after a whole request still gets the answer.
  Context ctx = Context::Background();
  // Ends with ctx, and also when the client closes its side: what a long
  // poll waits on, since over TCP a client that has left looks like one
  // that has only finished sending. Answer anyway.
  Context until_hangup = Context::Background();

  // The first value of a query key; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string Param(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Fields of the response head; set before Send, Start or Upgrade.
  virtual Headers& Header() = 0;
  // The whole response, with Content-Length. A Content-Type set in Header()
  // wins over `content_type`.
  virtual Status Send(int status, std::string_view body, std::string_view content_type = "") = 0;
  // A streamed response: with a length it must be met exactly; without one
  // the body goes out in chunks.
  virtual Status Start(int status, std::optional<uint64_t> content_length = std::nullopt) = 0;
  // Goes to the client at once.
  virtual Status Write(ByteView data) = 0;
  Status Write(std::string_view data) { return Write(AsBytes(data)); }
  // Ends a streamed body; done for the handler when it returns without.
  virtual Status Finish() = 0;
  // Answers 101 Switching Protocols (Upgrade: protocol, plus Header()) and
  // hands over the connection. The stream is closed when the server stops.
  virtual Result<std::unique_ptr<Stream>> Upgrade(std::string_view protocol) = 0;
  // Cuts the connection, so that the client sees the response as broken
  // rather than short (a proxy whose backend failed mid-body).
  virtual void Abort() = 0;

  virtual bool Started() const = 0;
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(Request& req, ResponseWriter& w)>;

}  // namespace fwk::net
