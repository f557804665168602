// Text forms of the overlay's X25519 keys, and the team fingerprint.
//   "mkey:"    + 64 hex: a machine's public key (the coordination server's too)
//   "nodekey:" + 64 hex: a device's public node key (the data plane's identity)
//   "privkey:" + 64 hex: any private key, as it is stored on disk
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/x25519.h"

namespace fwk::proto {

inline constexpr std::string_view kMachineKeyPrefix = "mkey:";
inline constexpr std::string_view kNodeKeyPrefix = "nodekey:";
inline constexpr std::string_view kPrivateKeyPrefix = "privkey:";

std::string MachineKeyText(const crypto::PublicKey& key);
std::string NodeKeyText(const crypto::PublicKey& key);
std::string PrivateKeyText(const crypto::PrivateKey& key);

// Exactly the prefix and 64 hex digits of either case.
Result<crypto::PublicKey> ParseMachineKey(std::string_view text);
Result<crypto::PublicKey> ParseNodeKey(std::string_view text);
Result<crypto::PrivateKey> ParsePrivateKey(std::string_view text);

// The team fingerprint of a key text: the first 32 characters of the
// lower-case hex SHA-256 of the text's bytes.
std::string Fingerprint(std::string_view key_text);

// Lower-case hex digits only (an empty text too).
bool IsLowerHex(std::string_view s);

// Proof that the sender holds its side of `secret`: HMAC-SHA256, in hex, over
// the label and the fields, each after its 4-byte big-endian length, under a
// key HKDF-SHA256 derives from the secret (salt: the nonce, info: the label).
// Every field is bound in its place.
std::string KeyProof(const crypto::SharedSecret& secret, std::string_view label, std::string_view nonce,
                     std::initializer_list<std::string_view> fields);

}  // namespace fwk::proto
