// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace fwk::crypto {

using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = std::array<uint8_t, 32>;
using SharedSecret = std::array<uint8_t, 32>;

struct KeyPair {
  PrivateKey private_key{};
  PublicKey public_key{};
};

inline const ErrorId kWeakPublicKey{"x25519: peer public key gives an all-zero shared secret"};

KeyPair GenerateKeyPair();
PublicKey PublicKeyOf(const PrivateKey& private_key);
KeyPair KeyPairOf(const PrivateKey& private_key);
// Fails with kWeakPublicKey for low-order peer keys, whose result is all zero
// and would let a peer force a known secret.
Result<SharedSecret> X25519(const PrivateKey& private_key, const PublicKey& peer);

}  // namespace fwk::crypto
