#include "crypto/blake3.h"

#include <mutex>

namespace fwk::crypto {

namespace {

// The library detects the CPU's features on first use without a lock; doing
// that once, before any thread hashes, keeps concurrent first hashes apart.
void DetectOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const uint8_t block[8192] = {};
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, block, sizeof block);
  });
}

}  // namespace

Blake3Hash Blake3(ByteView data) {
  DetectOnce();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() {
  DetectOnce();
  blake3_hasher_init(&h_);
}

void Blake3Hasher::Update(ByteView data) { blake3_hasher_update(&h_, data.data(), data.size()); }

Blake3Hash Blake3Hasher::Final() const {
  Blake3Hash out;
  blake3_hasher_finalize(&h_, out.data(), out.size());
  return out;
}

void Blake3Hasher::Reset() { blake3_hasher_reset(&h_); }

}  // namespace fwk::crypto
