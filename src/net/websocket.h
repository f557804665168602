// Websockets, client and server, over any Stream (so over TLS too). One
// thread may read while others write: messages never interleave on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/headers.h"
#include "net/request.h"
#include "net/stream.h"

namespace fwk::net {

// The peer closed the websocket (or we did); the text carries its code.
inline const ErrorId kWebSocketClosed{"websocket closed"};

struct WebSocketMessage {
  bool text = false;
  std::string data;
};

class WebSocket {
 public:
  // A ws:// or wss:// URL through the client's connections, so with its
  // dialer, resolver overrides and trusted CAs. `answer` receives the
  // server's handshake fields (a subprotocol it chose, say).
  static Result<WebSocket> Dial(const Context& ctx, Client& client, const std::string& url,
                                const Headers& headers = {}, uint64_t max_message = 16 << 20,
                                Headers* answer = nullptr);
  // Answers a handler's websocket request, or refuses it (400 or 426) and
  // fails.
  static Result<WebSocket> Accept(Request& req, ResponseWriter& w, uint64_t max_message = 16 << 20);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message; answers pings on the way. One reader at a time.
  Result<WebSocketMessage> Read(const Context& ctx);
  Status Write(const Context& ctx, std::string_view data, bool text = false);
  Status Ping(const Context& ctx, std::string_view payload = "");
  // Sends a close frame; when nobody is reading, waits (within ctx) for the
  // peer's answer; then ends the stream.
  Status Close(const Context& ctx, int code = 1000, std::string_view reason = "");
  const std::string& RemoteAddress() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::net
