/*
 * Implements websocket framing over a Stream for both sides: Dial and Accept run the opening
 * handshake and wrap the upgraded stream in an Impl, which every later call shares. Reads go
 * through ReadMessage, which assembles fragments, answers pings and turns peer faults into a close
 * frame. Writes from any thread go through WriteFrame under write_mu, so frames never interleave.
 * The first error recorded by End is kept in `ended` and returned by every later Read, while the
 * atomic `reading` flag lets only one reader, or Close's own wait for the answer, use the stream
 * at a time.
 */
#include "net/websocket.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace fwk::net {

namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kCloseFrame = 0x8, kPing = 0x9, kPong = 0xA;

// The handshake proof: Base64 of the SHA-1 of the key text as sent, followed by the protocol's
// fixed string; Dial compares it with the server's answer and Accept sends it.
std::string AcceptKey(std::string_view key) {
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return Base64(crypto::Sha1(AsBytes(joined)));
}


struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

// A violation of the protocol by the peer, with the close code it earns.
struct ProtocolError {
  // A websocket close code sent back to the peer before the stream is closed, such as 1002 or 1009
  // as chosen in ReadFrame and ReadMessage.
  int code;
  std::string text;
};

}  // namespace

struct WebSocket::Impl {
  Impl(std::unique_ptr<Stream> s, bool is_client, uint64_t max)
      : stream(std::move(s)), client(is_client), max_message(max) {}

  std::unique_ptr<Stream> stream;
  bool client;  // a client masks what it sends
  uint64_t max_message;
  std::mutex write_mu;
  // Set once a close frame has been queued; from then on every WriteFrame, pongs included, fails
  // with kWebSocketClosed.
  bool close_sent = false;  // under write_mu
  // Held by Read or by Close while it waits for the peer's answer, so two readers never pull
  // frames from the stream at once.
  std::atomic<bool> reading = false;
  std::mutex state_mu;
  std::optional<Error> ended;  // under state_mu

  // The head is at most 14 bytes: 2 fixed bytes, up to 8 of extended length and 4 of mask key. A
  // 300-byte payload gets 126 followed by 0x01 0x2C; a payload of 70000 bytes gets 127 and eight
  // big-endian length bytes.
  Status WriteFrame(const Context& ctx, uint8_t opcode, std::string_view payload) {
    std::lock_guard lock(write_mu);
    if (close_sent) return Fail(Error(kWebSocketClosed, "websocket: already closed"));
    uint8_t head[14];
    size_t n = 0;
    head[n++] = uint8_t(0x80 | opcode);
    uint8_t mask_bit = client ? 0x80 : 0;
    if (payload.size() < 126) {
      head[n++] = uint8_t(mask_bit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      head[n++] = uint8_t(mask_bit | 126);
      head[n++] = uint8_t(payload.size() >> 8);
      head[n++] = uint8_t(payload.size());
    } else {
      head[n++] = uint8_t(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) head[n++] = uint8_t(uint64_t(payload.size()) >> shift);
    }
    // Marked before the write, so that a close frame that fails to send still blocks any later
    // frame.
    if (opcode == kCloseFrame) close_sent = true;
    // The server sends unmasked frames, so the head and the caller's payload go out as two pieces
    // without copying.
    if (!client) {
      ByteView pieces[] = {ByteView(head, n), AsBytes(payload)};
      return stream->WriteV(ctx, pieces);
    }
    uint8_t key[4];
    crypto::RandomBytes(key);
    std::copy(key, key + 4, head + n);
    n += 4;
    // Head and masked payload in one buffer: one copy, one write.
    auto frame = std::make_unique_for_overwrite<uint8_t[]>(n + payload.size());
    std::memcpy(frame.get(), head, n);
    Mask(payload, key, frame.get() + n);
    ByteView one[] = {ByteView(frame.get(), n + payload.size())};
    return stream->WriteV(ctx, one);
  }

  // `out` = `in` XOR the key repeated, eight bytes at a time.
  static void Mask(std::string_view in, const uint8_t key[4], uint8_t* out) {
    // The key is repeated into eight bytes and memcpy is used in place of casts, so unaligned
    // input and output work. Because 8 is a multiple of 4, the tail loop resumes the key at the
    // right phase: byte 9 is XORed with key[1].
    uint64_t wide;
    uint8_t rep[8];
    for (int i = 0; i < 8; ++i) rep[i] = key[i & 3];
    std::memcpy(&wide, rep, 8);
    size_t i = 0;
    for (; i + 8 <= in.size(); i += 8) {
      uint64_t v;
      std::memcpy(&v, in.data() + i, 8);
      v ^= wide;
      std::memcpy(out + i, &v, 8);
    }
    for (; i < in.size(); ++i) out[i] = uint8_t(in[i] ^ key[i & 3]);
  }

  // Only protocol faults fill `violation`, along with the close code the peer has earned. A
  // failing stream read returns its own error and leaves `violation` empty, so the caller closes
  // without sending a close frame.
  Result<Frame> ReadFrame(const Context& ctx, std::optional<ProtocolError>& violation) {
    auto bad = [&](int code, std::string text) {
      violation = ProtocolError{code, text};
      return Fail(Error(kWebSocketClosed, "websocket: " + text));
    };
    uint8_t h[2];
    if (auto s = ReadFull(ctx, *stream, h); !s) return Fail(s.error());
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0F;
    bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if ((h[0] & 0x70) != 0) return bad(1002, "reserved bits set");
    if (masked == client) return bad(1002, client ? "masked frame from the server" : "unmasked frame from the client");
    if (len == 126) {
      uint8_t ext[2];
      if (auto s = ReadFull(ctx, *stream, ext); !s) return Fail(s.error());
      len = uint64_t(ext[0]) << 8 | ext[1];
    } else if (len == 127) {
      uint8_t ext[8];
      if (auto s = ReadFull(ctx, *stream, ext); !s) return Fail(s.error());
      len = 0;
      for (uint8_t b : ext) len = len << 8 | b;
      // A length with the top bit set is refused, since a 64-bit frame length must fit in 63 bits.
      if (len >> 63) return bad(1002, "invalid frame length");
    }
    bool control = (f.opcode & 0x8) != 0;
    // Control frames must be final, carry at most 125 bytes and use one of the defined control
    // opcodes.
    if (control && (f.opcode > kPong || !f.fin || len > 125)) return bad(1002, "invalid control frame");
    if (!control && f.opcode > kBinary) return bad(1002, "unknown opcode");
    // Checked before resize, so a declared length never allocates more than max_message.
    if (len > max_message) return bad(1009, "message too big");
    // Zeroed so that the XOR below is skipped for unmasked frames and never reads uninitialized
    // bytes.
    uint8_t key[4] = {};
    if (masked) {
      if (auto s = ReadFull(ctx, *stream, key); !s) return Fail(s.error());
    }
    f.payload.resize(size_t(len));
    if (auto s = ReadFull(ctx, *stream, AsWritable(f.payload)); !s) return Fail(s.error());
    if (masked) {
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ key[i & 3]);
    }
    return f;
  }

  static std::span<uint8_t> AsWritable(std::string& s) {
    return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
  }

  std::optional<Error> Ended() {
    std::lock_guard lock(state_mu);
    return ended;
  }
  Error End(Error e) {
    std::lock_guard lock(state_mu);
    if (!ended) ended = std::move(e);
    return *ended;
  }

  Status SendClose(const Context& ctx, int code, std::string_view reason) {
    std::string payload;
    payload.push_back(char(code >> 8));
    payload.push_back(char(code));
    payload.append(reason.substr(0, 123));
    return WriteFrame(ctx, kCloseFrame, payload);
  }

  // Loops over frames until a final data frame completes a message. Control frames may arrive
  // between fragments and are handled without disturbing `msg`. Every way out except a complete
  // message closes the stream and records the error through End.
  Result<WebSocketMessage> ReadMessage(const Context& ctx) {
    WebSocketMessage msg;
    bool in_message = false;
    for (;;) {
      std::optional<ProtocolError> violation;
      auto f = ReadFrame(ctx, violation);
      if (f && !control(f->opcode)) {
        if (f->opcode == kContinuation && !in_message) {
          violation = ProtocolError{1002, "continuation without a message"};
        } else if (f->opcode != kContinuation && in_message) {
          violation = ProtocolError{1002, "new message inside a fragmented one"};
        } else if (msg.data.size() + f->payload.size() > max_message) {
          violation = ProtocolError{1009, "message too big"};
        }
      }
      if (violation) {
        // Whether this close frame was sent does not matter; the stream is closed either way.
        SendClose(ctx, violation->code, violation->text);
        stream->Close();
        return Fail(End(Error(kWebSocketClosed, "websocket: " + violation->text)));
      }
      if (!f) {
        stream->Close();
        return Fail(End(f.error()));
      }
      switch (f->opcode) {
        case kPing:
          // A kWebSocketClosed failure means we have already sent a close, so the ping goes
          // unanswered and reading continues until the peer's close arrives.
          if (auto s = WriteFrame(ctx, kPong, f->payload); !s && !s.error().Is(kWebSocketClosed)) {
            return Fail(End(s.error()));
          }
          continue;
        case kPong:
          continue;
        case kCloseFrame: {
          // The code is read from the first two payload bytes in big-endian order, so 0x03 0xE8
          // gives 1000. With fewer than two bytes the code is 1005, and our answer then uses 1000.
          int code = f->payload.size() >= 2 ? (uint8_t(f->payload[0]) << 8 | uint8_t(f->payload[1])) : 1005;
          std::string reason = f->payload.size() > 2 ? f->payload.substr(2) : "";
          // Answer with the same code, unless we closed first.
          SendClose(ctx, code == 1005 ? 1000 : code, "");
          stream->Close();
          std::string text = "websocket closed by peer (" + std::to_string(code) + ")";
          if (!reason.empty()) text += ": " + Quote(reason);
          return Fail(End(Error(kWebSocketClosed, text)));
        }
        case kText:
        case kBinary:
          msg.text = f->opcode == kText;
          in_message = true;
          [[fallthrough]];
        // Continuation frames add their payload here; `text` keeps the value set by the message's
        // first frame.
        default:
          msg.data += f->payload;
      }
      if (f->fin) {
        // UTF-8 is checked only once the whole message has arrived, since a fragment boundary may
        // split a character.
        if (msg.text && !ValidUtf8(msg.data)) {
          SendClose(ctx, 1007, "invalid UTF-8");
          stream->Close();
          return Fail(End(Error(kWebSocketClosed, "websocket: invalid UTF-8 in a text message")));
        }
        return msg;
      }
    }
  }

  static bool control(uint8_t opcode) { return (opcode & 0x8) != 0; }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

Result<WebSocket> WebSocket::Dial(const Context& ctx, Client& client, const std::string& url, const Headers& headers,
                                  uint64_t max_message, Headers* answer) {
  // The key is 16 random bytes in Base64, which is the same length that Accept requires on the
  // server side.
  std::string key = Base64(crypto::RandomBytes(16));
  ClientRequest req;
  req.url = url;
  req.headers = headers;
  req.headers.Set("Sec-WebSocket-Key", key);
  req.headers.Set("Sec-WebSocket-Version", "13");
  // This limit caps any body the client reads from a response that refuses the upgrade.
  req.max_body = 8192;
  auto up = client.Upgrade(ctx, std::move(req), "websocket");
  if (!up) return Fail(Wrap("websocket " + url, up.error()));
  const auto& r = up->response;
  // Without an upgraded stream the server refused, and its status is reported as given.
  if (!up->stream) {
    return Fail("websocket " + url + ": the server answered " + std::to_string(r.status) + " " + r.reason);
  }
  if (!r.headers.HasToken("Upgrade", "websocket") || r.headers.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return Fail("websocket " + url + ": the server's handshake does not match");
  }
  if (answer) *answer = r.headers;
  return WebSocket(std::make_unique<Impl>(std::move(up->stream), true, max_message));
}

Result<WebSocket> WebSocket::Accept(Request& req, ResponseWriter& w, uint64_t max_message) {
  if (req.method != "GET" || !req.headers.HasToken("Upgrade", "websocket") ||
      !req.headers.HasToken("Connection", "upgrade")) {
    w.Send(400, "websocket upgrade expected\n");
    return Fail("websocket: not an upgrade request");
  }
  if (req.headers.Get("Sec-WebSocket-Version") != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    w.Send(426, "websocket version 13 expected\n");
    return Fail("websocket: unsupported version");
  }
  std::string key = req.headers.Get("Sec-WebSocket-Key");
  auto nonce = Unbase64(key);
  // The key must decode to exactly 16 bytes, while the accept value is computed from the key text
  // as received.
  if (!nonce || nonce->size() != 16) {
    w.Send(400, "invalid Sec-WebSocket-Key\n");
    return Fail("websocket: invalid key");
  }
  w.Header().Set("Sec-WebSocket-Accept", AcceptKey(key));
  auto stream = w.Upgrade("websocket");
  if (!stream) return Fail(Wrap("websocket", stream.error()));
  return WebSocket(std::make_unique<Impl>(std::move(*stream), false, max_message));
}

Result<WebSocketMessage> WebSocket::Read(const Context& ctx) {
  if (auto e = impl_->Ended()) return Fail(*e);
  // exchange returns the previous value, so a second concurrent Read fails here without touching
  // the stream.
  if (impl_->reading.exchange(true)) return Fail("websocket: another read is in progress");
  auto msg = impl_->ReadMessage(ctx);
  impl_->reading = false;
  return msg;
}

Status WebSocket::Write(const Context& ctx, std::string_view data, bool text) {
  // Writes are sent as a single frame, so one larger than max_message is refused locally, just as
  // ReadMessage would refuse it from a peer.
  if (data.size() > impl_->max_message) return Fail("websocket: message too big");
  return impl_->WriteFrame(ctx, text ? kText : kBinary, data);
}

Status WebSocket::Ping(const Context& ctx, std::string_view payload) {
  if (payload.size() > 125) return Fail("websocket: ping payload too big");
  return impl_->WriteFrame(ctx, kPing, payload);
}

// When SendClose fails because a close frame was already sent, the method still waits for the
// answer. Any other write failure closes the stream at once.
Status WebSocket::Close(const Context& ctx, int code, std::string_view reason) {
  auto sent = impl_->SendClose(ctx, code, reason);
  if (!sent && !sent.error().Is(kWebSocketClosed)) {
    impl_->stream->Close();
    return sent;
  }
  // If a Read is in progress, that reader will get the peer's close frame, so Close returns
  // without waiting.
  if (impl_->reading.exchange(true)) return {};  // the reader will see the answer
  // Data and control frames are discarded until the peer's close frame, a read error or the expiry
  // of ctx. End then records a plain closed error unless an earlier one exists.
  while (!impl_->Ended()) {
    std::optional<ProtocolError> violation;
    auto f = impl_->ReadFrame(ctx, violation);
    if (!f || f->opcode == kCloseFrame) break;
  }
  impl_->End(Error(kWebSocketClosed, "websocket closed"));
  impl_->reading = false;
  impl_->stream->Close();
  return {};
}

const std::string& WebSocket::RemoteAddress() const { return impl_->stream->RemoteAddress(); }

}  // namespace fwk::net
