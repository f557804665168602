// Private to the crypto module: OpenSSL algorithm handles fetched once, and
// the fatal path for failures that only an exhausted or broken library gives.
#pragma once

#include <openssl/evp.h>

namespace fwk::crypto::ossl {

// SHA-256, ChaCha20-Poly1305 and X25519 cannot fail on valid arguments;
// failure means the library itself is unusable, and carrying on would be
// worse than stopping.
[[noreturn]] void Fatal(const char* what);
inline void Check(int ok, const char* what) {
  if (ok != 1) Fatal(what);
}

const EVP_MD* Sha256();
const EVP_CIPHER* ChaCha20Poly1305();

}  // namespace fwk::crypto::ossl
