/*
 * Tests the share helpers. AbsolutePath resolves a path against a given working directory,
 * removing dot parts and repeated or trailing slashes. FindShare picks a share by ID or by folder,
 * with the folder resolved the same way.
 */
#include "cli/shares.h"

#include <gtest/gtest.h>

namespace fwk::cli {
namespace {

TEST(Shares, AbsolutePath) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{{".", "/home/ed"},
                                         {"Rushes/", "/home/ed/Rushes"},
                                         {"../ana/./Rushes", "/home/ana/Rushes"},
                                         {"/Volumes/Edit//Day 1/", "/Volumes/Edit/Day 1"},
                                         {"/", "/"}}) {
    // Every case resolves against /home/ed. A relative path is joined to it and then normalised,
    // and "/" stays as is.
    EXPECT_EQ(AbsolutePath(c.path, "/home/ed"), c.want) << c.path;
  }
}

TEST(Shares, FindByIDOrFolder) {
  std::vector<team::Share> shares(2);
  shares[0].id = "aaaa";
  shares[0].root = "/home/ed/Rushes";
  shares[1].id = "bbbb";
  shares[1].root = "/Volumes/Edit/Grade";
  struct Case {
    std::string arg, id;
  };
  // Relative, dotted and slashed forms of the folder all resolve to the same root,
  // /home/ed/Rushes.
  for (const Case& c : std::vector<Case>{{"bbbb", "bbbb"},
                                         {"Rushes", "aaaa"},
                                         {"./Rushes/", "aaaa"},
                                         {"/Volumes/Edit/Grade", "bbbb"}}) {
    auto s = FindShare(shares, c.arg, "/home/ed");
    ASSERT_TRUE(s) << c.arg;
    EXPECT_EQ(s->id, c.id) << c.arg;
  }
  // The daemon removes an unknown ID without a word, so it is caught here.
  auto s = FindShare(shares, "cccc", "/home/ed");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(no share with the ID or folder "cccc" (see fwk shares))");
}

}  // namespace
}  // namespace fwk::cli
