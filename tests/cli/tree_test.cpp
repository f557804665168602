/*
 * Tests path resolution over an in-memory team folder. The fixture keeps items by ID and a
 * parent-to-children index, and Source() turns both into the TreeSource callbacks that Resolve
 * walks. The cases cover paths and leading IDs that resolve, and errors that name the missing
 * segment or list the IDs of ambiguous matches. Errors from the children callback must pass
 * through unchanged, and children_calls_ shows that only folders on the path are listed.
 */
#include "cli/tree.h"

#include <gtest/gtest.h>

#include <map>

namespace fwk::cli {
namespace {

using api::Item;

// A small team folder with the traps a walk can fall into: a file where a
// folder is expected, two shares of one name, names differing only in case.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("root", "Cutting Room", true, "");
    Add("d:shared", "Shared with me", true, "root");
    Add("d:mine", "My shares", true, "root");
    Add("d:ana", "Ana K", true, "d:shared");
    Add("s:1", "Rushes", true, "d:ana");
    Add("d:day1", "Day 1", true, "s:1");
    Add("f:1:b", "A001.mov", false, "d:day1");
    Add("f:1:n", "notes.txt", false, "s:1");
    Add("f:1:x", "clip.MOV", false, "s:1");
    Add("f:1:y", "Clip.mov", false, "s:1");
    Add("f:1:z", "clip.mov", false, "s:1");
    Add("s:2", "Rushes", true, "d:mine");
    Add("s:3", "Rushes", true, "d:mine");
    Add("s:4", "Grade", true, "d:mine");
  }

  // An empty parent marks the root. Touching children_[id] gives every folder a list, even an
  // empty one, so listing an empty folder returns no items instead of the "no such item" failure.
  void Add(const std::string& id, const std::string& name, bool dir, const std::string& parent) {
    Item& item = items_[id];
    item.id = id;
    item.name = name;
    item.dir = dir;
    item.parent = parent;
    if (!parent.empty()) children_[parent].push_back(id);
    if (dir) children_[id];
  }

  // Both callbacks capture this, so the returned source must not outlive the fixture. children
  // returns copies of the child Items in the order they were added.
  TreeSource Source() {
    return {.item = [this](std::string_view id) -> Result<Item> {
              auto it = items_.find(std::string(id));
              if (it == items_.end()) return Fail("no such item");
              return it->second;
            },
            .children = [this](std::string_view id) -> Result<std::vector<Item>> {
              // Counted before the lookup, so a call for an unknown ID also counts.
              ++children_calls_;
              auto it = children_.find(std::string(id));
              if (it == children_.end()) return Fail("no such item");
              std::vector<Item> out;
              for (const auto& c : it->second) out.push_back(items_[c]);
              return out;
            }};
  }

  std::map<std::string, Item> items_;
  std::map<std::string, std::vector<std::string>> children_;
  int children_calls_ = 0;
};

TEST_F(TreeTest, ResolvesNamesAndIDs) {
  struct Case {
    std::string path, id;
  };
  // Empty and "/" give the root, and doubled slashes, trailing slashes and "." segments are
  // skipped. A first segment that is an ID, such as s:1, starts the walk at that item.
  for (const Case& c : std::vector<Case>{
           {"", "root"},
           {"/", "root"},
           {"Shared with me/Ana K/Rushes/Day 1/A001.mov", "f:1:b"},
           {"/Shared with me//Ana K/./Rushes/", "s:1"},
           {"my shares/GRADE", "s:4"},                // no exact match: case is ignored
           {"Shared with me/Ana K/Rushes/Clip.mov", "f:1:y"},  // an exact match wins over the others
           {"s:1/Day 1/A001.mov", "f:1:b"},
           {"f:1:n", "f:1:n"},
           {"s:3", "s:3"},
       }) {
    auto item = Resolve(Source(), c.path);
    ASSERT_TRUE(item) << c.path << ": " << item.error().Text();
    EXPECT_EQ(item->id, c.id) << c.path;
  }
  // The root item itself comes back, with its name.
  EXPECT_EQ(Resolve(Source(), "")->name, "Cutting Room");
}

TEST_F(TreeTest, ErrorsNameWhatIsMissing) {
  struct Case {
    std::string path, error;
  };
  // The missing segment is named with the path walked so far. When the path starts with an ID, the
  // ID itself is that prefix. An unknown leading ID returns the source's own error text.
  for (const Case& c : std::vector<Case>{
           {"Nope", R"(no "Nope" in the team folder)"},
           {"Shared with me/Ana K/Rushes/Day 2/A001.mov", R"(no "Day 2" in "Shared with me/Ana K/Rushes")"},
           {"Shared with me/Ana K/Rushes/notes.txt/x",
            R"("Shared with me/Ana K/Rushes/notes.txt" is a file, not a folder)"},
           {"My shares/Rushes", R"("Rushes" in "My shares" names 2 items; give one by its ID instead (s:2, s:3))"},
           {"Shared with me/Ana K/Rushes/CLIP.mov",
            R"("CLIP.mov" in "Shared with me/Ana K/Rushes" names 3 items; give one by its ID instead (f:1:x, f:1:y, f:1:z))"},
           {"s:9/Day 1", "no such item"},
           {"s:1/Day 9", R"(no "Day 9" in "s:1")"},
       }) {
    auto item = Resolve(Source(), c.path);
    // The streamed item->id is only evaluated when the assertion fails, which is exactly when item
    // holds a value.
    ASSERT_FALSE(item) << c.path << " resolved to " << item->id;
    EXPECT_EQ(item.error().Text(), c.error) << c.path;
  }
}

TEST_F(TreeTest, DaemonErrorsPassThroughUnchanged) {
  static const ErrorId kDown{"Framewick isn't running"};
  TreeSource down = Source();
  // Only children fails, so the first segment's listing of the root returns kDown. Is() checks the
  // error's identity, not just its text.
  down.children = [](std::string_view) -> Result<std::vector<Item>> { return Fail(kDown); };
  auto item = Resolve(down, "My shares/Grade");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().Is(kDown));
}

TEST_F(TreeTest, WalksOnlyTheFoldersOnThePath) {
  ASSERT_TRUE(Resolve(Source(), "Shared with me/Ana K/Rushes/Day 1/A001.mov"));
  // One listing each for root, Shared with me, Ana K, Rushes and Day 1. A001.mov is found in Day
  // 1's listing and is never listed itself.
  EXPECT_EQ(children_calls_, 5);
}

}  // namespace
}  // namespace fwk::cli
