/*
 * Runs the Noise IK handshake as a state machine over a chaining key ck_ and a transcript hash h_.
 * Each token mixes an ephemeral key, a Diffie-Hellman output or an encrypted field into them, and
 * the current CipherState encrypts with h_ as associated data. CipherState wraps one Aead with a
 * counter nonce that advances only on success. After two messages Split derives both transport
 * keys from ck_. EncodeFrame and FrameDecoder put a 2-byte big-endian length in front of each
 * message on a stream and strip it off again.
 */
#include "crypto/noise.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "crypto/hmac.h"
#include "crypto/random.h"

namespace fwk::crypto {
namespace {

constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
constexpr size_t kKeySize = 32;

// Bytes 4 to 11 carry the counter, least significant first: n = 0x0102 gives out[4] = 0x02, out[5]
// = 0x01 and zero everywhere else.
AeadNonce NonceBytes(uint64_t n) {
  AeadNonce out{};  // 32 zero bits, then the counter little-endian
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(n >> (8 * i));
  return out;
}

// HKDF as Noise defines it: HMAC-SHA256 keyed by the chaining key, two outputs.
void NoiseHkdf(const Digest& ck, ByteView ikm, Digest& out1, Digest& out2) {
  // ck may be the same object as out1, since MixKey passes ck_ for both; it is read only here,
  // before out1 is written.
  Digest temp = HmacSha256(ck, ikm);
  uint8_t one = 0x01;
  out1 = HmacSha256(temp, ByteView(&one, 1));
  // The second output is the HMAC over out1 followed by the byte 0x02.
  uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 0x02;
  out2 = HmacSha256(temp, buf);
  OPENSSL_cleanse(temp.data(), temp.size());
}

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

Status CipherState::EncryptTo(ByteView plaintext, ByteView ad, std::span<uint8_t> out) {
  if (plaintext.size() > kNoiseMaxPayload) return fwk::Fail(kNoiseTooLarge);
  // 2^64-1 is reserved: a nonce may never repeat under one key.
  if (n_ == std::numeric_limits<uint64_t>::max()) return fwk::Fail(kNoiseNonceExhausted);
  // The output must be exactly the plaintext plus the tag, and the counter moves only after the
  // seal.
  if (out.size() != plaintext.size() + kAeadTagSize) return fwk::Fail("noise: encrypt: output size");
  aead_.SealTo(NonceBytes(n_), plaintext, ad, out);
  ++n_;
  return {};
}

Status CipherState::DecryptTo(ByteView ciphertext, ByteView ad, std::span<uint8_t> out) {
  if (ciphertext.size() > kNoiseMaxMessage) return fwk::Fail(kNoiseTooLarge);
  if (n_ == std::numeric_limits<uint64_t>::max()) return fwk::Fail(kNoiseNonceExhausted);
  // On an authentication failure the counter stays put, so a forged or damaged message does not
  // shift the nonces of later ones.
  if (auto s = aead_.OpenTo(NonceBytes(n_), ciphertext, ad, out); !s) {
    return fwk::Fail(Wrap("noise: decrypt", s.error()));
  }
  ++n_;
  return {};
}

Result<Bytes> CipherState::Encrypt(ByteView plaintext, ByteView ad) {
  if (plaintext.size() > kNoiseMaxPayload) return fwk::Fail(kNoiseTooLarge);
  Bytes out(plaintext.size() + kAeadTagSize);
  if (auto s = EncryptTo(plaintext, ad, out); !s) return std::unexpected(s.error());
  return out;
}

Result<Bytes> CipherState::Decrypt(ByteView ciphertext, ByteView ad) {
  // A message too short to hold even a tag is reported as an authentication failure before any
  // buffer is sized by the subtraction.
  if (ciphertext.size() < kAeadTagSize) return fwk::Fail(Wrap("noise: decrypt", Error(kAuthFailed)));
  if (ciphertext.size() > kNoiseMaxMessage) return fwk::Fail(kNoiseTooLarge);
  Bytes out(ciphertext.size() - kAeadTagSize);
  if (auto s = DecryptTo(ciphertext, ad, out); !s) return std::unexpected(s.error());
  return out;
}

Result<NoiseHandshake> NoiseHandshake::Start(NoiseConfig config) {
  if (config.role == NoiseRole::kInitiator && !config.remote_static) {
    return fwk::Fail(Error(kNoiseHandshake, "noise: an initiator needs the responder's static key"));
  }
  return NoiseHandshake(std::move(config));
}

NoiseHandshake::NoiseHandshake(NoiseConfig config) : cfg_(std::move(config)) {
  // The name is exactly 32 bytes, so it is h as it stands.
  static_assert(kProtocolName.size() == 32);
  // h starts as the name and ck as a copy of h. The prologue and the responder's static key are
  // hashed before any message, so both sides must agree on them.
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
  MixHash(cfg_.prologue);
  // Pre-message "<- s": both sides hash the responder's static key.
  if (cfg_.role == NoiseRole::kInitiator) {
    rs_ = cfg_.remote_static;
    MixHash(*rs_);
  } else {
    MixHash(cfg_.local_static.public_key);
  }
}

NoiseHandshake::~NoiseHandshake() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(cfg_.local_static.private_key.data(), kKeySize);
  if (e_) OPENSSL_cleanse(e_->private_key.data(), kKeySize);
  if (cfg_.ephemeral) OPENSSL_cleanse(cfg_.ephemeral->private_key.data(), kKeySize);
}

bool NoiseHandshake::MyTurn() const {
  if (failed_ || Done()) return false;
  // The initiator writes at step 0 and the responder at step 1; after a failure or completion it
  // is nobody's turn.
  return (step_ == 0) == (cfg_.role == NoiseRole::kInitiator);
}

void NoiseHandshake::MixHash(ByteView data) {
  Sha256Hasher hasher;
  hasher.Update(h_);
  hasher.Update(data);
  h_ = hasher.Final();
}

void NoiseHandshake::MixKey(ByteView ikm) {
  Digest temp_k;
  // The first HKDF output replaces ck_, and the second becomes the key of a fresh CipherState,
  // whose nonce starts again at zero.
  NoiseHkdf(ck_, ikm, ck_, temp_k);
  cs_.emplace(temp_k);
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

Status NoiseHandshake::MixDh(const PrivateKey& priv, const PublicKey& pub) {
  auto dh = X25519(priv, pub);
  if (!dh) return std::unexpected(dh.error());
  MixKey(*dh);
  OPENSSL_cleanse(dh->data(), dh->size());
  return {};
}

void NoiseHandshake::EncryptAndHash(ByteView plaintext, Bytes& out) {
  size_t at = out.size();
  if (cs_) {
    out.resize(at + plaintext.size() + kAeadTagSize);
    // Sizes are checked by the caller and the nonce cannot run out here.
    (void)cs_->EncryptTo(plaintext, h_, std::span<uint8_t>(out).subspan(at));
  } else {
    Append(out, plaintext);
  }
  // The hash covers the bytes as they go on the wire, tag included, so every later encryption is
  // bound to them.
  MixHash(ByteView(out).subspan(at));
}

Result<Bytes> NoiseHandshake::DecryptAndHash(ByteView ciphertext) {
  Bytes plain;
  if (cs_) {
    auto p = cs_->Decrypt(ciphertext, h_);
    if (!p) return p;
    plain = std::move(*p);
  } else {
    plain.assign(ciphertext.begin(), ciphertext.end());
  }
  // Hashes the received ciphertext, not the plaintext, which matches what the writer hashed; this
  // is reached only after decryption succeeded.
  MixHash(ciphertext);
  return plain;
}

std::unexpected<Error> NoiseHandshake::Abort(const Error& e) {
  failed_ = true;
  return fwk::Fail(Error(kNoiseHandshake, "noise: handshake failed: " + e.Text()));
}

Result<Bytes> NoiseHandshake::WriteMessage(ByteView payload) {
  if (!MyTurn()) return fwk::Fail(Error(kNoiseHandshake, "noise: not this side's turn to write"));
  bool first = step_ == 0;
  // The first message holds the ephemeral key, the encrypted static key with its tag, then the
  // payload and its tag: 32 + 48 + 0 + 16 = 96 bytes for an empty payload. The second message has
  // no 48-byte part.
  size_t size = kKeySize + (first ? kKeySize + kAeadTagSize : 0) + payload.size() + kAeadTagSize;
  if (size > kNoiseMaxMessage) return fwk::Fail(kNoiseTooLarge);

  e_ = cfg_.ephemeral ? *cfg_.ephemeral : GenerateKeyPair();
  Bytes out;
  out.reserve(size);
  Append(out, e_->public_key);
  MixHash(e_->public_key);
  if (first) {  // -> e, es, s, ss
    // Every DH failure goes through Abort, which marks the handshake failed, so no later call
    // carries on from a half-mixed state.
    if (auto s = MixDh(e_->private_key, *rs_); !s) return Abort(s.error());
    EncryptAndHash(cfg_.local_static.public_key, out);
    if (auto s = MixDh(cfg_.local_static.private_key, *rs_); !s) return Abort(s.error());
  } else {  // <- e, ee, se
    if (auto s = MixDh(e_->private_key, *re_); !s) return Abort(s.error());
    if (auto s = MixDh(e_->private_key, *rs_); !s) return Abort(s.error());
  }
  EncryptAndHash(payload, out);
  ++step_;
  return out;
}

Result<Bytes> NoiseHandshake::ReadMessage(ByteView message) {
  if (failed_ || Done() || MyTurn()) return fwk::Fail(Error(kNoiseHandshake, "noise: not this side's turn to read"));
  bool first = step_ == 0;
  // The shortest message this side accepts: the same layout the writer produces for an empty
  // payload.
  size_t min = kKeySize + (first ? kKeySize + kAeadTagSize : 0) + kAeadTagSize;
  if (message.size() > kNoiseMaxMessage) return Abort(Error(kNoiseTooLarge));
  if (message.size() < min) return Abort(Error("message too short"));

  PublicKey re;
  std::copy_n(message.begin(), kKeySize, re.begin());
  re_ = re;
  MixHash(re);
  message = message.subspan(kKeySize);
  if (first) {  // -> e, es, s, ss
    if (auto s = MixDh(cfg_.local_static.private_key, *re_); !s) return Abort(s.error());
    // The initiator's static key arrives encrypted under the key mixed from es, and ss can only be
    // computed once it is decrypted.
    auto s_pub = DecryptAndHash(message.first(kKeySize + kAeadTagSize));
    if (!s_pub) return Abort(s_pub.error());
    PublicKey rs;
    std::copy_n(s_pub->begin(), kKeySize, rs.begin());
    rs_ = rs;
    message = message.subspan(kKeySize + kAeadTagSize);
    if (auto s = MixDh(cfg_.local_static.private_key, *rs_); !s) return Abort(s.error());
  } else {  // <- e, ee, se
    if (auto s = MixDh(e_->private_key, *re_); !s) return Abort(s.error());
    if (auto s = MixDh(cfg_.local_static.private_key, *re_); !s) return Abort(s.error());
  }
  auto payload = DecryptAndHash(message);
  if (!payload) {
    // A static key whose payload then fails to authenticate is dropped, so RemoteStatic never
    // reports it.
    if (first) rs_.reset();  // not authenticated after all
    return Abort(payload.error());
  }
  ++step_;
  return payload;
}

Result<NoiseTransport> NoiseHandshake::Split() {
  if (!Done() || split_) return fwk::Fail(Error(kNoiseHandshake, "noise: split before the handshake is done"));
  split_ = true;
  Digest k1, k2;
  NoiseHkdf(ck_, {}, k1, k2);
  bool initiator = cfg_.role == NoiseRole::kInitiator;
  // k1 carries initiator-to-responder traffic and k2 the reverse, so each role takes the two keys
  // in opposite order.
  NoiseTransport t{CipherState(initiator ? k1 : k2), CipherState(initiator ? k2 : k1)};
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  OPENSSL_cleanse(ck_.data(), ck_.size());
  return t;
}

Result<Bytes> EncodeFrame(ByteView frame) {
  if (frame.size() > kNoiseMaxMessage) return fwk::Fail(kFrameTooLarge);
  Bytes out;
  out.reserve(2 + frame.size());
  // Big-endian length: a 300-byte frame starts with 0x01 0x2C.
  out.push_back(uint8_t(frame.size() >> 8));
  out.push_back(uint8_t(frame.size()));
  Append(out, frame);
  return out;
}

void FrameDecoder::Feed(ByteView data) {
  // When everything has been consumed the buffer is emptied; when more than half has been consumed
  // the read prefix is erased; otherwise new bytes go after the unread tail.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  Append(buf_, data);
}

Result<std::optional<Bytes>> FrameDecoder::Next() {
  if (failed_) return fwk::Fail(kFrameTooLarge);
  size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::optional<Bytes>();
  // The two prefix bytes are read in place, and nothing is consumed until the whole frame is
  // present.
  size_t len = size_t(buf_[pos_]) << 8 | buf_[pos_ + 1];
  if (len > max_) {
    failed_ = true;
    return fwk::Fail(Error(kFrameTooLarge, "frame too large (" + std::to_string(len) + " bytes)"));
  }
  if (avail < 2 + len) return std::optional<Bytes>();
  auto begin = buf_.begin() + ptrdiff_t(pos_ + 2);
  Bytes frame(begin, begin + ptrdiff_t(len));
  pos_ += 2 + len;
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace fwk::crypto
