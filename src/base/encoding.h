// Text forms of bytes and strings: hex, base64, percent-escaping, quoting.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fwk {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hex.
std::string Hex(ByteView b);
// Either case.
Result<Bytes> Unhex(std::string_view text);

// Standard alphabet, padded.
std::string Base64(ByteView b);
Result<Bytes> Unbase64(std::string_view text);
// URL-safe alphabet, unpadded.
std::string Base64URL(ByteView b);
Result<Bytes> Unbase64URL(std::string_view text);

// Escapes for use as one path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view s);
// Escapes for use as a query key or value (space becomes "+").
std::string QueryEscape(std::string_view s);
// Undoes PathEscape; with `plus_is_space`, QueryEscape.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

// Well-formed UTF-8: no overlong forms, surrogates or values past Unicode.
bool ValidUtf8(std::string_view s);

// A double-quoted string with escapes, as "%q" prints it in messages.
std::string Quote(std::string_view s);

}  // namespace fwk
