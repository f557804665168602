// Noise over a byte stream: the framing, the two handshake roles, and the
// control channel's message stream on top of the transport.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "crypto/noise.h"
#include "net/stream.h"

namespace fwk::mesh {

// Reads 2-byte length-prefixed frames from a stream without a copy: each
// frame is a view into the reader's buffer, valid until the next call, and
// may be decrypted in place.
class FrameReader {
 public:
  explicit FrameReader(net::Stream& stream, size_t capacity = 256 * 1024);
  // kClosed at the end of the stream, also between frames: on these
  // channels only an authenticated message may end anything.
  Result<std::span<uint8_t>> Next(const Context& ctx);
  // The next frame when it has arrived whole already; never waits.
  std::optional<std::span<uint8_t>> Buffered();

 private:
  net::Stream& stream_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Writes one frame: the length prefix and the bytes in one write.
Status WriteFrame(const Context& ctx, net::Stream& stream, ByteView frame);

// Runs IK as initiator against `remote` and splits. A wrong server or peer
// key shows as a failure to read the answer.
Result<crypto::NoiseTransport> InitiatorHandshake(const Context& ctx, net::Stream& stream, FrameReader& reader,
                                                  const crypto::KeyPair& local, const crypto::PublicKey& remote,
                                                  std::string_view prologue);

struct ResponderResult {
  crypto::NoiseTransport transport;
  crypto::PublicKey remote;  // the initiator's authenticated static key
};

// Runs IK as responder. `admit` sees the initiator's authenticated static key
// before anything is sent back; refusing it ends the handshake unanswered.
Result<ResponderResult> ResponderHandshake(const Context& ctx, net::Stream& stream, FrameReader& reader,
                                           const crypto::KeyPair& local, std::string_view prologue,
                                           const std::function<Status(const crypto::PublicKey&)>& admit);

// Messages of any size over a Noise transport: a 4-byte big-endian length
// and the bytes, cut into frames. Send may be called from several threads;
// Receive from one at a time.
class MessageChannel {
 public:
  MessageChannel(std::unique_ptr<net::Stream> stream, std::unique_ptr<FrameReader> reader,
                 crypto::NoiseTransport transport);
  ~MessageChannel();

  Status Send(const Context& ctx, std::string_view message);
  Result<std::string> Receive(const Context& ctx);
  // Wakes a blocked Receive or Send; the channel is finished afterwards.
  void Close();

 private:
  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<FrameReader> reader_;
  std::mutex send_mu_;
  crypto::CipherState send_;
  crypto::CipherState recv_;
  std::string pending_;  // plaintext received but not yet a whole message
  Bytes out_;
};

}  // namespace fwk::mesh
