// BLAKE3 hashes (32 bytes), as the piece cache keys pieces by.
#pragma once

#include <array>
#include <blake3.h>
#include <cstdint>

#include "base/encoding.h"

namespace fwk::crypto {

using Blake3Hash = std::array<uint8_t, 32>;

Blake3Hash Blake3(ByteView data);

class Blake3Hasher {
 public:
  Blake3Hasher();
  void Update(ByteView data);
  // The hash of everything fed so far; the hasher can keep going after it.
  Blake3Hash Final() const;
  void Reset();

 private:
  blake3_hasher h_;
};

}  // namespace fwk::crypto
