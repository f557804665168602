// The coordination server's Noise key file: "privkey:" and 64 hex digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/x25519.h"

namespace fwk::control {

// The text with surrounding white space trimmed.
Result<crypto::PrivateKey> ParseNoiseKeyText(std::string_view text);

// Reads the key, or creates it once (exclusively, 0600) when the file does
// not exist. A file that does not parse is an error and stays as it is.
Result<crypto::PrivateKey> LoadOrCreateNoiseKey(const std::string& path);

}  // namespace fwk::control
