// Noise_IK_25519_ChaChaPoly_SHA256 (Noise protocol framework, revision 34):
// the handshake, the transport cipher states it splits into, and the 2-byte
// length-prefixed frames that carry Noise messages over a stream.
//
//   IK:  <- s
//        ...
//        -> e, es, s, ss
//        <- e, ee, se
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/x25519.h"

namespace fwk::crypto {

inline constexpr size_t kNoiseMaxMessage = 65535;
// The largest transport plaintext: a full message less the tag.
inline constexpr size_t kNoiseMaxPayload = kNoiseMaxMessage - kAeadTagSize;

inline const ErrorId kNoiseHandshake{"noise: handshake failed"};
inline const ErrorId kNoiseNonceExhausted{"noise: nonces exhausted"};
inline const ErrorId kNoiseTooLarge{"noise: message too large"};
inline const ErrorId kFrameTooLarge{"frame too large"};

// One direction of a Noise session: a key and a 64-bit counter nonce.
class CipherState {
 public:
  explicit CipherState(const AeadKey& key) : aead_(key) {}

  // Fail with kNoiseNonceExhausted once the counter reaches 2^64-1, and with
  // kNoiseTooLarge past kNoiseMaxMessage; decryption fails with kAuthFailed
  // on a changed message and does not use up the nonce then.
  Result<Bytes> Encrypt(ByteView plaintext, ByteView ad = {});
  Result<Bytes> Decrypt(ByteView ciphertext, ByteView ad = {});
  // Allocation-free forms: `out` holds plaintext.size() + 16 bytes (resp.
  // ciphertext.size() - 16) and may be the input itself.
  Status EncryptTo(ByteView plaintext, ByteView ad, std::span<uint8_t> out);
  Status DecryptTo(ByteView ciphertext, ByteView ad, std::span<uint8_t> out);

  uint64_t Nonce() const { return n_; }
  // For tests of exhaustion only.
  void SetNonce(uint64_t n) { n_ = n; }

 private:
  Aead aead_;
  uint64_t n_ = 0;
};

// The two directions after a handshake. One thread may send while another
// receives: the directions share nothing.
struct NoiseTransport {
  CipherState send;
  CipherState recv;

  Result<Bytes> Encrypt(ByteView plaintext) { return send.Encrypt(plaintext); }
  Result<Bytes> Decrypt(ByteView ciphertext) { return recv.Decrypt(ciphertext); }
};

enum class NoiseRole { kInitiator, kResponder };

struct NoiseConfig {
  NoiseRole role = NoiseRole::kInitiator;
  KeyPair local_static{};
  // The responder's static key: required for the initiator, ignored for the
  // responder, which learns the initiator's from the first message.
  std::optional<PublicKey> remote_static{};
  Bytes prologue{};
  // Test vectors only: a fixed ephemeral key instead of a fresh one.
  std::optional<KeyPair> ephemeral{};
};

class NoiseHandshake {
 public:
  // Fails when an initiator has no remote static key.
  static Result<NoiseHandshake> Start(NoiseConfig config);

  // The initiator writes first, then each side alternates. Any failure ends
  // the handshake for good; every later call fails too.
  Result<Bytes> WriteMessage(ByteView payload = {});
  // Returns the message's payload.
  Result<Bytes> ReadMessage(ByteView message);

  bool Done() const { return step_ == 2; }
  bool MyTurn() const;

  // The hash of the whole transcript once done (for channel binding).
  const Digest& HandshakeHash() const { return h_; }
  // The peer's authenticated static key: the responder knows it after the
  // first message; the initiator had it from the start.
  const std::optional<PublicKey>& RemoteStatic() const { return rs_; }

  // The transport cipher states, once Done; only once.
  Result<NoiseTransport> Split();

  NoiseHandshake(NoiseHandshake&&) = default;
  NoiseHandshake& operator=(NoiseHandshake&&) = default;
  ~NoiseHandshake();  // wipes the secrets it holds

 private:
  explicit NoiseHandshake(NoiseConfig config);
  void MixHash(ByteView data);
  void MixKey(ByteView ikm);
  Status MixDh(const PrivateKey& priv, const PublicKey& pub);
  void EncryptAndHash(ByteView plaintext, Bytes& out);
  Result<Bytes> DecryptAndHash(ByteView ciphertext);
  // Ends the handshake for good.
  std::unexpected<Error> Abort(const Error& e);

  NoiseConfig cfg_;
  Digest h_{};
  Digest ck_{};
  std::optional<CipherState> cs_;  // set once a key is mixed in
  std::optional<KeyPair> e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
  int step_ = 0;  // messages exchanged
  bool failed_ = false;
  bool split_ = false;
};

// 2-byte big-endian length, then the frame.
Result<Bytes> EncodeFrame(ByteView frame);

// Splits a byte stream back into frames, however the stream was cut.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_frame = kNoiseMaxMessage) : max_(max_frame) {}

  void Feed(ByteView data);
  // The next whole frame; nullopt while more bytes are needed; an error
  // (kFrameTooLarge) when a length prefix exceeds the limit, after which the
  // stream is unusable.
  Result<std::optional<Bytes>> Next();

 private:
  size_t max_;
  Bytes buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace fwk::crypto
