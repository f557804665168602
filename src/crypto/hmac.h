// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
#pragma once

#include <cstddef>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/hash.h"

namespace fwk::crypto {

Digest HmacSha256(ByteView key, ByteView data);

// The pseudorandom key from input keying material; an empty salt means 32
// zero bytes, as the RFC says.
Digest HkdfExtract(ByteView salt, ByteView ikm);
// `length` bytes of output keying material, at most 255 * 32.
Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length);
// Extract then expand.
Result<Bytes> Hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length);

}  // namespace fwk::crypto
