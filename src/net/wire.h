// HTTP/1.1 messages on a Stream: the module's only contact with the parser
// library, kept behind plain types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/stream.h"

namespace fwk::net::internal {

struct MessageHead {
  std::string method;  // requests
  std::string target;
  int status = 0;  // responses
  std::string reason;
  int version = 11;  // 10 or 11
  Headers headers;
  bool keep_alive = true;
  // A request asking to switch protocols (Connection: upgrade and Upgrade).
  bool upgrade = false;
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

// Reads messages one after another, keeping bytes that arrive early for the
// next one (or for the protocol after an upgrade).
class Reader {
 public:
  explicit Reader(Stream& stream);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Waits for the first byte of the next message; false at a clean end.
  Result<bool> WaitData(const Context& ctx);
  // kHeaderTooLarge, kBodyTooLarge (a declared length over the limit),
  // kBadMessage, kClosed (the end came inside the head).
  Result<MessageHead> ReadRequestHead(const Context& ctx, size_t header_limit, uint64_t body_limit);
  // Skips interim 1xx answers other than 101.
  Result<MessageHead> ReadResponseHead(const Context& ctx, size_t header_limit, bool head_request);
  // The body of the last message read: some bytes, 0 at its end.
  Result<size_t> ReadBody(const Context& ctx, std::span<uint8_t> buf);
  bool BodyDone() const;
  // Bytes read past the end of the last message.
  std::string TakeBuffered();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Heads ready for the wire; fails on anything that could split a line.
Result<std::string> FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers);
Result<std::string> FormatResponseHead(int status, const Headers& headers);

}  // namespace fwk::net::internal
