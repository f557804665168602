#include "team/slug.h"

#include <fmt/format.h>

#include <algorithm>

#include "team/text.h"

namespace fwk::team {

namespace {

// The ASCII letter or digit a code point lower-cases to, or 0. Besides A-Z,
// only two code points lower-case into ASCII: U+0130 and the Kelvin sign.
char SlugChar(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return char(cp);
  if (cp >= 'A' && cp <= 'Z') return char(cp - 'A' + 'a');
  if (cp == 0x130) return 'i';
  if (cp == 0x212A) return 'k';
  return 0;
}

std::string TrimDashes(std::string s) {
  size_t start = s.find_first_not_of('-');
  if (start == std::string::npos) return {};
  return s.substr(start, s.find_last_not_of('-') - start + 1);
}

}  // namespace

std::string Slug(std::string_view name) {
  std::string_view text = TrimSpace(name);
  std::string slug;
  for (size_t i = 0; i < text.size() && slug.size() < kMaxSlugLength;) {
    Rune r = DecodeRune(text, i);
    i += r.len;
    if (char c = SlugChar(r.cp); c != 0) slug.push_back(c);
    else if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  }
  slug = TrimDashes(std::move(slug));
  return slug.empty() ? "member" : slug;
}

std::string UniqueSlug(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  const std::string base = Slug(name);
  std::string candidate = base;
  for (unsigned n = 2; taken(candidate); ++n) {
    const std::string suffix = fmt::format("-{}", n);
    // Keep the candidate a valid slug: shorten the base rather than exceed
    // the length limit.
    std::string stem = base.substr(0, std::min(base.size(), kMaxSlugLength - suffix.size()));
    while (stem.ends_with('-')) stem.pop_back();
    candidate = stem + suffix;
  }
  return candidate;
}

}  // namespace fwk::team
