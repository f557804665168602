// Raw socket exchanges for the net tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "net/dial.h"
#include "net/stream.h"

namespace fwk::net::testing {

// Sends raw bytes to a TCP address, half-closes when asked, and reads
// whatever comes back until the server closes or `limit` passes.
struct RawReply {
  std::string text;
  bool closed = false;  // the server ended the connection
};

inline RawReply RawExchange(const std::string& address, const std::string& bytes, bool half_close,
                            Clock::duration limit = std::chrono::seconds(5)) {
  RawReply reply;
  Context ctx = Context::Background().WithTimeout(limit);
  auto fd = DialTcp(ctx, address);
  if (!fd) return reply;
  auto stream = SocketStream(*fd);
  if (!bytes.empty() && !stream->Write(ctx, bytes)) {
    // The server may close before taking everything; its answer still counts.
  }
  if (half_close) stream->CloseWrite();
  uint8_t buf[4096];
  for (;;) {
    auto n = stream->ReadSome(ctx, buf);
    if (!n) {
      reply.closed = n.error().Is(kClosed);
      break;
    }
    if (*n == 0) {
      reply.closed = true;
      break;
    }
    reply.text.append(reinterpret_cast<char*>(buf), *n);
  }
  return reply;
}

}  // namespace fwk::net::testing
