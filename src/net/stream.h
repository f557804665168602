// A connected byte stream: TCP, a Unix socket, a socket handed in from
// outside, TLS, or whatever an HTTP upgrade leaves behind. Every blocking call
// takes a Context and wakes when it ends; a stream whose call was cut short
// that way is finished and only good for closing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace fwk::net {

// The peer went away (reset, or the end came in the middle of something).
inline const ErrorId kClosed{"connection closed"};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; 0 at the end of the stream. One reader at a
  // time; a reader and a writer may work at once on different threads.
  virtual Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes every piece, in order. One writer at a time.
  virtual Status WriteV(const Context& ctx, std::span<const ByteView> pieces) = 0;
  // Ends our direction; the peer reads the end of the stream.
  virtual void CloseWrite() = 0;
  // Ends both directions and wakes calls blocked on other threads. Safe to
  // call from any thread, any number of times; the destructor frees the rest.
  virtual void Close() = 0;
  // Closes the stream when ctx ends, whatever contexts its calls use.
  virtual void CloseWhen(const Context& ctx) = 0;
  // As the peer is known to the caller: "ip:port", or what was handed in.
  virtual const std::string& RemoteAddress() const = 0;
  // The socket the peer's bytes arrive on, for waiting on input or a hang-up
  // beside other streams; still owned by the stream.
  virtual int Fd() const = 0;

  Status Write(const Context& ctx, ByteView data);
  Status Write(const Context& ctx, std::string_view data) { return Write(ctx, AsBytes(data)); }
};

// Takes ownership of a connected socket (TCP, Unix, or one end of a
// socketpair). An empty remote address means "ask the socket".
std::unique_ptr<Stream> SocketStream(int fd, std::string remote_address = "");

// A stream that first yields `prefix`: bytes read past an HTTP head belong
// to whatever protocol follows it.
std::unique_ptr<Stream> PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner);

// Reads exactly buf.size() bytes; kClosed when the stream ends first.
Status ReadFull(const Context& ctx, Stream& stream, std::span<uint8_t> buf);

// Copies bytes both ways until both directions have ended, passing each end
// on as a half-close. On an error, or when ctx ends, closes both streams.
// Returns the first error, or success when both directions ended cleanly.
Status Splice(const Context& ctx, Stream& a, Stream& b);

}  // namespace fwk::net
