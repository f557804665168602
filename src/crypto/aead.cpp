/*
 * ChaCha20-Poly1305 sealing and opening on OpenSSL's EVP interface. Each Aead holds one encrypt
 * and one decrypt context, keyed once at construction and reused for every message: Start sets
 * only the nonce and feeds the associated data, then Run processes the body. Sealed output is the
 * ciphertext followed by the tag; Seal and Open allocate buffers and delegate to SealTo and
 * OpenTo, which write into caller-given spans of exact size.
 */
#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "crypto/ossl.h"

namespace fwk::crypto {
namespace {

// EVP lengths are ints.
constexpr size_t kChunk = size_t(1) << 30;

// The key schedule is set once here; the nonce stays null until Start.
EVP_CIPHER_CTX* NewContext(const AeadKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) ossl::Fatal("chacha20-poly1305 context");
  ossl::Check(EVP_CipherInit_ex(ctx, ossl::ChaCha20Poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
              "chacha20-poly1305 key");
  return ctx;
}

void Start(EVP_CIPHER_CTX* ctx, const AeadNonce& nonce, ByteView ad) {
  // Only the nonce changes: the key schedule stays in the context.
  ossl::Check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1), "chacha20-poly1305 nonce");
  int n = 0;
  for (size_t off = 0; off < ad.size(); off += kChunk) {
    size_t len = std::min(kChunk, ad.size() - off);
    // A null output pointer makes the update count these bytes as associated data.
    ossl::Check(EVP_CipherUpdate(ctx, nullptr, &n, ad.data() + off, int(len)), "chacha20-poly1305 ad");
  }
}

// Inputs over kChunk are fed in pieces, since each EVP length is an int.
void Run(EVP_CIPHER_CTX* ctx, ByteView in, uint8_t* out) {
  int n = 0;
  for (size_t off = 0; off < in.size(); off += kChunk) {
    size_t len = std::min(kChunk, in.size() - off);
    ossl::Check(EVP_CipherUpdate(ctx, out + off, &n, in.data() + off, int(len)), "chacha20-poly1305 update");
  }
}

}  // namespace

Aead::Aead(const AeadKey& key) : enc_(NewContext(key, true)), dec_(NewContext(key, false)) {}

// The moved-from object holds null contexts, and freeing null is a no-op.
Aead::Aead(Aead&& o) noexcept : enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  // Swapping hands this object's old contexts to o, whose destructor frees them.
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void Aead::SealTo(const AeadNonce& nonce, ByteView plaintext, ByteView ad, std::span<uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) ossl::Fatal("aead seal: output size");
  Start(enc_, nonce, ad);
  Run(enc_, plaintext, out.data());
  int n = 0;
  // The stream cipher leaves nothing to write at finalization, so the tag is then written at the
  // same offset, right after the ciphertext.
  ossl::Check(EVP_CipherFinal_ex(enc_, out.data() + plaintext.size(), &n), "chacha20-poly1305 final");
  ossl::Check(EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out.data() + plaintext.size()),
              "chacha20-poly1305 tag");
}

Status Aead::OpenTo(const AeadNonce& nonce, ByteView sealed, ByteView ad, std::span<uint8_t> out) {
  // Any size mismatch is reported as an authentication failure, before any decryption runs.
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return fwk::Fail(kAuthFailed);
  ByteView body = sealed.first(out.size());
  uint8_t tag[kAeadTagSize];
  std::copy_n(sealed.data() + out.size(), kAeadTagSize, tag);  // `out` may overlap `sealed`
  Start(dec_, nonce, ad);
  Run(dec_, body, out.data());
  ossl::Check(EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag), "chacha20-poly1305 tag");
  int n = 0;
  // Finalization writes no plaintext here; it only checks the tag set above.
  uint8_t scratch[16];
  if (EVP_CipherFinal_ex(dec_, scratch, &n) != 1) {
    // Never hand out unauthenticated plaintext.
    OPENSSL_cleanse(out.data(), out.size());
    return fwk::Fail(kAuthFailed);
  }
  return {};
}

Bytes Aead::Seal(const AeadNonce& nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  SealTo(nonce, plaintext, ad, out);
  return out;
}

Result<Bytes> Aead::Open(const AeadNonce& nonce, ByteView sealed, ByteView ad) {
  // Checked here so the size subtraction below cannot wrap.
  if (sealed.size() < kAeadTagSize) return fwk::Fail(kAuthFailed);
  Bytes out(sealed.size() - kAeadTagSize);
  if (auto s = OpenTo(nonce, sealed, ad, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace fwk::crypto
