/*
 * Splits a byte stream into frames that each carry a 2-byte big-endian length, runs both roles of
 * a Noise handshake over those frames, and carries length-prefixed messages split across encrypted
 * frames. FrameReader buffers stream bytes and hands out views into its buffer, which Receive
 * decrypts in place. WriteFrame and Send each put the prefix and the body out in one stream call.
 * Passing the channel the reader used for the handshake keeps any bytes that reader buffered past
 * the handshake answer.
 */
#include "mesh/channel.h"

#include <cstring>

#include "proto/messages.h"

namespace fwk::mesh {

namespace {

constexpr size_t kMaxFrame = crypto::kNoiseMaxMessage;

ByteView Text(std::string_view s) { return AsBytes(s); }

}  // namespace

FrameReader::FrameReader(net::Stream& stream, size_t capacity)
    : stream_(stream), buf_(std::max(capacity, 2 + kMaxFrame)) {}

std::optional<std::span<uint8_t>> FrameReader::Buffered() {
  size_t avail = end_ - begin_;
  if (avail < 2) return std::nullopt;
  // The length is big-endian: bytes 0x01 0x00 give 256.
  size_t len = size_t(buf_[begin_]) << 8 | buf_[begin_ + 1];
  // A partial frame stays buffered, and begin_ is left where it is until the whole frame has
  // arrived.
  if (avail < 2 + len) return std::nullopt;
  std::span<uint8_t> frame(buf_.data() + begin_ + 2, len);
  // The view points into buf_ and is valid only until a later Next moves or overwrites the bytes.
  begin_ += 2 + len;
  return frame;
}

Result<std::span<uint8_t>> FrameReader::Next(const Context& ctx) {
  for (;;) {
    if (auto frame = Buffered()) return *frame;
    size_t avail = end_ - begin_;
    // Compacting only when a maximal frame no longer fits after begin_ keeps memmoves rare.
    if (buf_.size() - begin_ < 2 + kMaxFrame) {  // room for a whole frame at begin_
      std::memmove(buf_.data(), buf_.data() + begin_, avail);
      begin_ = 0;
      end_ = avail;
    }
    // The read fills all free space after end_, so one read may bring several frames that later
    // calls return from Buffered without reading.
    auto n = stream_.ReadSome(ctx, std::span<uint8_t>(buf_).subspan(end_));
    if (!n) return Fail(n.error());
    // A zero-byte read means the stream ended, and the message tells whether it ended cleanly or
    // cut a frame short.
    if (*n == 0) return Fail(Error(net::kClosed, end_ == begin_ ? "end of stream" : "end of stream inside a frame"));
    end_ += *n;
  }
}

Status WriteFrame(const Context& ctx, net::Stream& stream, ByteView frame) {
  // An oversized frame is refused before anything is written, since its length would not fit the
  // 2-byte prefix.
  if (frame.size() > kMaxFrame) return Fail(crypto::kFrameTooLarge);
  uint8_t prefix[2] = {uint8_t(frame.size() >> 8), uint8_t(frame.size())};
  ByteView pieces[] = {ByteView(prefix, 2), frame};
  return stream.WriteV(ctx, pieces);
}

Result<crypto::NoiseTransport> InitiatorHandshake(const Context& ctx, net::Stream& stream, FrameReader& reader,
                                                  const crypto::KeyPair& local, const crypto::PublicKey& remote,
                                                  std::string_view prologue) {
  auto hs = crypto::NoiseHandshake::Start({.role = crypto::NoiseRole::kInitiator,
                                           .local_static = local,
                                           .remote_static = remote,
                                           .prologue = Bytes(prologue.begin(), prologue.end())});
  if (!hs) return Fail(hs.error());
  // The initiator speaks first, and a wrong remote key surfaces only when ReadMessage rejects the
  // answer.
  auto first = hs->WriteMessage();
  if (!first) return Fail(first.error());
  if (auto s = WriteFrame(ctx, stream, *first); !s) return Fail(s.error());
  auto answer = reader.Next(ctx);
  if (!answer) return Fail(Wrap("handshake", answer.error()));
  if (auto p = hs->ReadMessage(*answer); !p) return Fail(p.error());
  return hs->Split();
}

Result<ResponderResult> ResponderHandshake(const Context& ctx, net::Stream& stream, FrameReader& reader,
                                           const crypto::KeyPair& local, std::string_view prologue,
                                           const std::function<Status(const crypto::PublicKey&)>& admit) {
  auto hs = crypto::NoiseHandshake::Start({.role = crypto::NoiseRole::kResponder,
                                           .local_static = local,
                                           .prologue = Bytes(prologue.begin(), prologue.end())});
  if (!hs) return Fail(hs.error());
  auto first = reader.Next(ctx);
  if (!first) return Fail(Wrap("handshake", first.error()));
  if (auto p = hs->ReadMessage(*first); !p) return Fail(p.error());
  // The first message reveals the initiator's static key, and admit runs before any answer is
  // written, so a refused peer gets no reply.
  crypto::PublicKey remote = *hs->RemoteStatic();
  if (auto s = admit(remote); !s) return Fail(s.error());
  auto answer = hs->WriteMessage();
  if (!answer) return Fail(answer.error());
  if (auto s = WriteFrame(ctx, stream, *answer); !s) return Fail(s.error());
  auto transport = hs->Split();
  if (!transport) return Fail(transport.error());
  return ResponderResult{std::move(*transport), remote};
}

MessageChannel::MessageChannel(std::unique_ptr<net::Stream> stream, std::unique_ptr<FrameReader> reader,
                               crypto::NoiseTransport transport)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      send_(std::move(transport.send)),
      recv_(std::move(transport.recv)) {}

MessageChannel::~MessageChannel() { Close(); }

void MessageChannel::Close() { stream_->Close(); }

Status MessageChannel::Send(const Context& ctx, std::string_view message) {
  if (message.size() > proto::kMaxMessage) return Fail("message too large");
  std::lock_guard lock(send_mu_);
  // The 4-byte big-endian length lets Receive find message boundaries regardless of where frames
  // split.
  uint8_t len[4] = {uint8_t(message.size() >> 24), uint8_t(message.size() >> 16), uint8_t(message.size() >> 8),
                    uint8_t(message.size())};
  std::string plain;
  plain.reserve(4 + message.size());
  plain.append(reinterpret_cast<const char*>(len), 4).append(message);
  // All frames of the message in one buffer and one write.
  size_t frames = (plain.size() + crypto::kNoiseMaxPayload - 1) / crypto::kNoiseMaxPayload;
  // Each frame adds a 2-byte prefix and one AEAD tag, so out_ holds exactly the sealed frames. For
  // example, a 10-byte message becomes 14 plain bytes in one frame, taking 16 plus the tag size.
  out_.resize(plain.size() + frames * (2 + crypto::kAeadTagSize));
  size_t at = 0;
  for (size_t off = 0; off < plain.size(); off += crypto::kNoiseMaxPayload) {
    size_t n = std::min(crypto::kNoiseMaxPayload, plain.size() - off);
    size_t sealed = n + crypto::kAeadTagSize;
    out_[at] = uint8_t(sealed >> 8);
    out_[at + 1] = uint8_t(sealed);
    // Each chunk is encrypted straight into out_ after its prefix, and on failure nothing reaches
    // the stream.
    if (auto s = send_.EncryptTo(Text(plain).subspan(off, n), {}, std::span<uint8_t>(out_).subspan(at + 2, sealed)); !s) {
      return s;
    }
    at += 2 + sealed;
  }
  // The lock is still held here, so concurrent senders cannot interleave frames or use send_
  // nonces out of order.
  return stream_->Write(ctx, ByteView(out_.data(), at));
}

Result<std::string> MessageChannel::Receive(const Context& ctx) {
  for (;;) {
    // pending_ may hold the tail of one message and the start of the next, and an oversized length
    // is refused before its body is awaited.
    if (pending_.size() >= 4) {
      auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
      size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
      if (len > proto::kMaxMessage) return Fail("message too large");
      if (pending_.size() >= 4 + len) {
        std::string message = pending_.substr(4, len);
        pending_.erase(0, 4 + len);
        return message;
      }
    }
    auto frame = reader_->Next(ctx);
    if (!frame) return Fail(frame.error());
    if (frame->size() < crypto::kAeadTagSize) return Fail(Wrap("noise: decrypt", Error(crypto::kAuthFailed)));
    size_t n = frame->size() - crypto::kAeadTagSize;
    // The frame is decrypted in place, and its first n bytes are copied into pending_ before the
    // next Next call can overwrite them.
    if (auto s = recv_.DecryptTo(*frame, {}, frame->first(n)); !s) return Fail(s.error());
    pending_.append(reinterpret_cast<const char*>(frame->data()), n);
  }
}

}  // namespace fwk::mesh
