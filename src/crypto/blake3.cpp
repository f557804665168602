#include "crypto/blake3.h"

namespace fwk::crypto {

Blake3Hash Blake3(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&h_); }

void Blake3Hasher::Update(ByteView data) { blake3_hasher_update(&h_, data.data(), data.size()); }

Blake3Hash Blake3Hasher::Final() const {
  Blake3Hash out;
  blake3_hasher_finalize(&h_, out.data(), out.size());
  return out;
}

void Blake3Hasher::Reset() { blake3_hasher_reset(&h_); }

}  // namespace fwk::crypto
