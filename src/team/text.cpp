#include "team/text.h"

namespace fwk::team {

Rune DecodeRune(std::string_view s, size_t i) {
  constexpr Rune kBad{0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  char32_t cp = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + len > s.size()) return kBad;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kBad;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len};
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!IsSpace(r.cp)) {
      if (start == s.size()) start = i;
      end = i + r.len;
    }
    i += r.len;
  }
  return start < end ? s.substr(start, end - start) : std::string_view();
}

}  // namespace fwk::team
