#include "team/text.h"

#include <gtest/gtest.h>

namespace fwk::team {
namespace {

TEST(SameFolded, FullUnicodeCaseFolding) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Ana", "ana", true},
      {"Émile", "émile", true},
      {"Émile", "E\u0301mile", true},  // decomposed accent
      {"É", "e\u0301", true},
      {"STRASSE", "straße", true},     // one letter folds to two
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},   // final sigma
      {"Ǆemal", "ǆemal", true},       // title-case digraph
      {"émile", "emile", false},      // accents still count
      {"Ana", "Anna", false},
      {"", "", true},
      {"bad\xff", "bad\xff", true},   // not UTF-8: only the same bytes
      {"bad\xff", "bad\xfe", false},
      {"bad\xff", "bad\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(SameFolded(c.a, c.b), c.same);
    EXPECT_EQ(SameFolded(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace fwk::team
