// Handling secret bytes: comparing them so that timing tells nothing about
// where two differ, and wiping them where the compiler cannot skip it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace fwk::crypto {

// Compares every byte whatever the first difference. The length is not
// secret: texts of different lengths differ at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

void Wipe(std::span<uint8_t> secret);

}  // namespace fwk::crypto
