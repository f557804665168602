#include "crypto/ossl.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace fwk::crypto::ossl {

void Fatal(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "crypto: %s: %s\n", what, buf);
  std::abort();
}

// Explicit fetches: the implicit ones behind EVP_sha256() and friends look
// the algorithm up again on every init.
const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Fatal("fetch SHA256");
    return m;
  }();
  return md;
}

const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) Fatal("fetch ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

}  // namespace fwk::crypto::ossl
