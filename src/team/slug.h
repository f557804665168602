// Member slugs: the short identifier of a member within a team, also its
// user name on the team's coordination server. Lowercase ASCII letters and
// digits in runs joined by single "-", at most 32 characters, never empty.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fwk::team {

inline constexpr size_t kMaxSlugLength = 32;

// Every character other than a-z and 0-9 after lower-casing (accented
// letters too) separates runs: "Ana María" gives "ana-mar-a". A name with
// nothing usable gives "member".
std::string Slug(std::string_view name);

// Slug(name), or with "-2", "-3", ... appended to it until `taken` says no.
std::string UniqueSlug(std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace fwk::team
