/*
 * Compares secrets with OpenSSL's constant-time memcmp after a length check, and wipes buffers
 * with OPENSSL_cleanse.
 */
#include "crypto/secret.h"

#include <openssl/crypto.h>

namespace fwk::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace fwk::crypto
