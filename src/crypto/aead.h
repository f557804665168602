// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) under one key. The object keeps
// its cipher contexts, so sealing many frames costs no setup per frame; it is
// for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

struct evp_cipher_ctx_st;

namespace fwk::crypto {

using AeadKey = std::array<uint8_t, 32>;
using AeadNonce = std::array<uint8_t, 12>;

inline constexpr size_t kAeadTagSize = 16;

inline const ErrorId kAuthFailed{"message authentication failed"};

class Aead {
 public:
  explicit Aead(const AeadKey& key);
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  // Ciphertext followed by the 16-byte tag.
  Bytes Seal(const AeadNonce& nonce, ByteView plaintext, ByteView ad = {});
  // Fails with kAuthFailed when the ciphertext, tag or ad was changed.
  Result<Bytes> Open(const AeadNonce& nonce, ByteView sealed, ByteView ad = {});

  // Allocation-free forms: `out` must hold plaintext.size() + 16 bytes
  // (sealing aborts otherwise) or sealed.size() - 16; it may be the input.
  void SealTo(const AeadNonce& nonce, ByteView plaintext, ByteView ad, std::span<uint8_t> out);
  Status OpenTo(const AeadNonce& nonce, ByteView sealed, ByteView ad, std::span<uint8_t> out);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

}  // namespace fwk::crypto
