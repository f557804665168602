/*
 * Validates and creates relay link IDs, computes a region hello's proof over the hello's fields,
 * and frames region messages behind a two-byte big-endian length.
 */
#include "proto/region.h"

#include "base/encoding.h"
#include "crypto/random.h"
#include "proto/keys.h"

namespace fwk::proto {

bool ValidLinkID(std::string_view id) { return id.size() == 32 && IsLowerHex(id); }

// 16 random bytes give exactly the 32 lower-case hex digits that ValidLinkID accepts.
std::string NewLinkID() { return Hex(crypto::RandomBytes(16)); }

std::string RegionProof(const crypto::SharedSecret& secret, std::string_view region_key_hex, std::string_view nonce,
                        const RegionHello& hello) {
  return KeyProof(secret, kRegionProofLabel, nonce, {region_key_hex, nonce, hello.node_key, hello.peer, hello.link});
}

std::string EncodeRegionMessage(std::string_view json_text) {
  std::string out;
  out.push_back(char(json_text.size() >> 8));
  out.push_back(char(json_text.size()));
  out.append(json_text);
  return out;
}

}  // namespace fwk::proto
