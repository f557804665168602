// SHA-256, one-shot and incremental; SHA-1 for the protocols that fix it.
#pragma once

#include <array>
#include <cstdint>

#include "base/encoding.h"

struct evp_md_ctx_st;

namespace fwk::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(ByteView data);

// Only where a protocol names it (the WebSocket handshake): it no longer
// resists collisions.
std::array<uint8_t, 20> Sha1(ByteView data);

class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& o) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& o) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void Update(ByteView data);
  // The digest of everything fed so far; the hasher starts over afterwards.
  Digest Final();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace fwk::crypto
