#include "team/slug.h"

#include <gtest/gtest.h>

#include <set>

namespace fwk::team {
namespace {

bool ValidSlug(const std::string& s) {
  if (s.empty() || s.size() > kMaxSlugLength || s.front() == '-' || s.back() == '-') return false;
  if (s.find("--") != std::string::npos) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

TEST(Slug, Table) {
  const std::string a31(31, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"  Ana María  ", "ana-mar-a"},
      {"José", "jos"},
      {"---", "member"},
      {"", "member"},
      {" \t\n", "member"},
      {"李明", "member"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"a" + std::string(40, ' '), "a"},
      {"Ben  O'Neil", "ben-o-neil"},
      {"-ana-", "ana"},
      {"Team 42", "team-42"},
      {"ÅSA", "sa"},
      {"İpek", "ipek"},               // U+0130 lower-cases to i
      {"\u212Aate", "kate"},          // the Kelvin sign lower-cases to k
      {"\xff" "ana\xfe", "ana"},      // stray bytes separate like any other character
      {a31 + " b", a31},              // the cut falls right after a separator
      {a31 + "bc", a31 + "b"},
      {"ana\u00a0\u00a0maria", "ana-maria"},
  };
  for (const auto& [name, want] : cases) {
    std::string got = Slug(name);
    EXPECT_EQ(got, want) << name;
    EXPECT_TRUE(ValidSlug(got)) << got;
  }
}

TEST(UniqueSlug, Table) {
  const std::string a32(32, 'a');
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"Ana", {}, "ana"},
      {"Ana", {"ana", "ana-2"}, "ana-3"},
      {"Ana", {"ana-2"}, "ana"},
      {"Ana", {"ana", "ana-3"}, "ana-2"},
      {"ana 2", {"ana-2"}, "ana-2-2"},
      {"", {"member"}, "member-2"},
      // Long names give up characters rather than outgrow a slug.
      {a32, {a32}, std::string(30, 'a') + "-2"},
      {std::string(29, 'a') + " bcd", {std::string(29, 'a') + "-bc"}, std::string(29, 'a') + "-2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    std::string got = UniqueSlug(c.name, [&](const std::string& s) {
      asked.push_back(s);
      return c.taken.contains(s);
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(ValidSlug(got)) << got;
    EXPECT_EQ(asked.back(), got);
  }
  // The counter goes on past nine, appended to the base each time.
  std::set<std::string> taken = {"ana"};
  for (int n = 2; n <= 11; ++n) taken.insert("ana-" + std::to_string(n));
  EXPECT_EQ(UniqueSlug("Ana", [&](const std::string& s) { return taken.contains(s); }), "ana-12");
}

}  // namespace
}  // namespace fwk::team
