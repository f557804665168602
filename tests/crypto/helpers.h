// Small helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"

namespace fwk::crypto::testing {

// Test hex must be valid. A bad string fails the current test and yields empty bytes.
inline Bytes H(std::string_view hex) {
  auto b = Unhex(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

template <size_t N = 32>
std::array<uint8_t, N> A(std::string_view hex) {
  Bytes b = H(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << hex;
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

}  // namespace fwk::crypto::testing
