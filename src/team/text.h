// Text helpers shared by invite codes and slugs: people paste and type
// Unicode, so white space and letters are judged by code point.
#pragma once

#include <cstddef>
#include <string_view>

namespace fwk::team {

// The code point at s[i] and its length in bytes; a byte that does not start
// a valid UTF-8 sequence is U+FFFD of length 1.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s, size_t i);

// Unicode white space (the ASCII six, U+0085, U+00A0 and the Z spaces).
bool IsSpace(char32_t cp);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Whether two texts are the same ignoring case by full Unicode case folding
// ("Émile" and "émile", "STRASSE" and "straße"), whatever the composition of
// their accents. Text that is not UTF-8 is only the same as itself.
bool SameFolded(std::string_view a, std::string_view b);

}  // namespace fwk::team
