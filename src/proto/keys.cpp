/*
 * Converts X25519 keys to and from their prefixed hex text, derives the team fingerprint of a key
 * text, and builds keyed proofs. Parsing checks prefix and exact length before decoding, so each
 * failure names the kind of key wanted.
 */
#include "proto/keys.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/secret.h"

namespace fwk::proto {

namespace {

// N is the key's byte length; the text after the prefix must hold exactly 2*N hex digits, so 64
// for a 32-byte key.
template <size_t N>
Result<std::array<uint8_t, N>> ParseHexKey(std::string_view text, std::string_view prefix, std::string_view what) {
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 2 * N) {
    return Fail("malformed " + std::string(what) + ": want " + std::string(prefix) + " and " +
                std::to_string(2 * N) + " hex digits");
  }
  auto bytes = Unhex(text.substr(prefix.size()));
  if (!bytes) return Fail("malformed " + std::string(what) + ": " + bytes.error().Text());
  std::array<uint8_t, N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  // The decoded heap copy is wiped once its bytes are in the fixed array, so that buffer does not
  // keep the key after it is freed.
  crypto::Wipe(*bytes);
  return out;
}

}  // namespace

std::string MachineKeyText(const crypto::PublicKey& key) { return std::string(kMachineKeyPrefix) + Hex(key); }
std::string NodeKeyText(const crypto::PublicKey& key) { return std::string(kNodeKeyPrefix) + Hex(key); }
std::string PrivateKeyText(const crypto::PrivateKey& key) { return std::string(kPrivateKeyPrefix) + Hex(key); }

Result<crypto::PublicKey> ParseMachineKey(std::string_view text) {
  return ParseHexKey<32>(text, kMachineKeyPrefix, "machine key");
}
Result<crypto::PublicKey> ParseNodeKey(std::string_view text) {
  return ParseHexKey<32>(text, kNodeKeyPrefix, "node key");
}
Result<crypto::PrivateKey> ParsePrivateKey(std::string_view text) {
  return ParseHexKey<32>(text, kPrivateKeyPrefix, "private key");
}

std::string Fingerprint(std::string_view key_text) {
  // The text itself is hashed, prefix included, so the same key bytes under another prefix give
  // another fingerprint; 32 hex characters keep 16 of the digest's 32 bytes.
  return Hex(crypto::Sha256(AsBytes(key_text))).substr(0, 32);
}

bool IsLowerHex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string KeyProof(const crypto::SharedSecret& secret, std::string_view label, std::string_view nonce,
                     std::initializer_list<std::string_view> fields) {
  // 32 bytes is far under HKDF's limit: this cannot fail.
  Bytes key(32);
  if (auto derived = crypto::Hkdf(AsBytes(nonce), secret, AsBytes(label), 32)) key = std::move(*derived);
  std::string message;
  auto append = [&message](std::string_view field) {
    // Each field goes in as a 4-byte big-endian length, then its bytes: a 5-byte field is preceded
    // by 00 00 00 05. Because of these lengths, field boundaries cannot shift between fields
    // without changing the message.
    const uint32_t n = uint32_t(field.size());
    for (int shift : {24, 16, 8, 0}) message.push_back(char(n >> shift));
    message.append(field);
  };
  append(label);
  for (std::string_view f : fields) append(f);
  return Hex(crypto::HmacSha256(key, AsBytes(message)));
}

}  // namespace fwk::proto
