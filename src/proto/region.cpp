#include "proto/region.h"

#include "base/encoding.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace fwk::proto {

namespace {

void AppendField(std::string& out, std::string_view field) {
  uint32_t n = uint32_t(field.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(field);
}

}  // namespace

bool ValidLinkID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewLinkID() { return Hex(crypto::RandomBytes(16)); }

std::string RegionProof(const crypto::SharedSecret& secret, std::string_view region_key_hex, std::string_view nonce,
                        const RegionHello& hello) {
  // 32 bytes is far under HKDF's limit: this cannot fail.
  Bytes key(32);
  if (auto derived = crypto::Hkdf(AsBytes(nonce), secret, AsBytes(kRegionProofLabel), 32)) key = std::move(*derived);
  std::string message;
  for (std::string_view f : {kRegionProofLabel, region_key_hex, nonce, std::string_view(hello.node_key),
                             std::string_view(hello.peer), std::string_view(hello.link)}) {
    AppendField(message, f);
  }
  return Hex(crypto::HmacSha256(key, AsBytes(message)));
}

std::string EncodeRegionMessage(std::string_view json_text) {
  std::string out;
  out.push_back(char(json_text.size() >> 8));
  out.push_back(char(json_text.size()));
  out.append(json_text);
  return out;
}

}  // namespace fwk::proto
