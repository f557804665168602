/*
 * Decodes UTF-8 one code point at a time, so that trimming and caseless comparison judge text by
 * code point and not by byte. TrimSpace walks the string with DecodeRune and IsSpace and keeps
 * byte offsets. SameFolded compares ICU-normalized, case-folded forms, but only once both texts
 * pass as UTF-8.
 */
#include "team/text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/encoding.h"

namespace fwk::team {

// The caller must keep i below s.size(), because the lead byte is read without a check. Example:
// bytes C3 A9 give len 2 and cp = 0x03 << 6 | 0x29 = 0xE9, which is at least min 0x80, so the
// result is {0xE9, 2}.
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
  // Overlong forms (such as E0 80 80), values past U+10FFFF and UTF-16 surrogates all become one
  // bad byte. The caller then resumes at the next byte.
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
  // start begins at s.size() as a not-found mark. Empty or all-space input leaves start >= end and
  // yields an empty view. Bad bytes decode as U+FFFD, which is not space, so they are kept.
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

namespace {

// Canonical caseless form: decompose, fold, decompose again (folding can
// yield characters that decompose further).
icu::UnicodeString Folded(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  if (U_FAILURE(err)) return text.foldCase();
  icu::UnicodeString out = nfd->normalize(text, err);
  out.foldCase();
  out = nfd->normalize(out, err);
  return U_FAILURE(err) ? text.foldCase() : out;
}

}  // namespace

bool SameFolded(std::string_view a, std::string_view b) {
  if (!ValidUtf8(a) || !ValidUtf8(b)) return a == b;
  return Folded(a) == Folded(b);
}

}  // namespace fwk::team
