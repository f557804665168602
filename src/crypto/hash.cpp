/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface, either in one shot or
 * incrementally through a context the hasher owns; any library failure aborts the process instead
 * of returning.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include <utility>

#include "crypto/ossl.h"

namespace fwk::crypto {

Digest Sha256(ByteView data) {
  Digest out;
  unsigned int n = 0;
  ossl::Check(EVP_Digest(data.data(), data.size(), out.data(), &n, ossl::Sha256(), nullptr), "sha256");
  return out;
}

std::array<uint8_t, 20> Sha1(ByteView data) {
  std::array<uint8_t, 20> out;
  unsigned int n = 0;
  ossl::Check(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr), "sha1");
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) ossl::Fatal("sha256 context");
  ossl::Check(EVP_DigestInit_ex(ctx_, ossl::Sha256(), nullptr), "sha256 init");
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

// Swapping hands this object's old context to the moved-from one, whose destructor then frees it.
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::Update(ByteView data) {
  ossl::Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "sha256 update");
}

Digest Sha256Hasher::Final() {
  Digest out;
  unsigned int n = 0;
  ossl::Check(EVP_DigestFinal_ex(ctx_, out.data(), &n), "sha256 final");
  // Reinitialising right after finalising lets the same context start a fresh digest without a new
  // allocation.
  ossl::Check(EVP_DigestInit_ex(ctx_, ossl::Sha256(), nullptr), "sha256 init");
  return out;
}

}  // namespace fwk::crypto
