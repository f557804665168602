// Secure random bytes from the operating system's generator (through OpenSSL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace fwk::crypto {

void RandomBytes(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

}  // namespace fwk::crypto
