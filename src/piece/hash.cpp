/*
 * Hashes a piece's bytes with BLAKE3 and returns the digest as hex text.
 */
#include "piece/hash.h"

#include "crypto/blake3.h"

namespace fwk::piece {

std::string Hash(ByteView data) { return Hex(crypto::Blake3(data)); }

}  // namespace fwk::piece
