#include "crypto/random.h"

#include <openssl/rand.h>

#include "crypto/ossl.h"

namespace fwk::crypto {

void RandomBytes(std::span<uint8_t> out) {
  // Keys made from a failed generator would be guessable: stop instead.
  if (!out.empty()) ossl::Check(RAND_bytes(out.data(), int(out.size())), "random bytes");
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RandomBytes(out);
  return out;
}

}  // namespace fwk::crypto
