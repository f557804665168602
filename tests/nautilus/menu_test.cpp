// The extension's menus and links without a team: which selections get the
// "Framewick" submenu, and what "Share with…" and a team share that can't
// reach the daemon open.
#include <glib.h>

#include "harness.h"

namespace fwk::nautilus::testing {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
const Entries kShare = {{"app.fwk.share.team", "Share with Team"}, {"app.fwk.share.with", "Share with\u2026"}};
// Named apart from the selection's: the file manager keeps both menus' entries by name.
const Entries kBackgroundShare = {{"app.fwk.background.share.team", "Share with Team"},
                                  {"app.fwk.background.share.with", "Share with\u2026"}};

// A home without a running daemon, so no team folder is known.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Links::Get().Clear();
    std::string pattern = "/tmp/fwk-menu-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("FWK_HOME", (dir_ / "home").c_str(), 1);
    ASSERT_NE(ExtensionType(), G_TYPE_INVALID) << "the module didn't load: " << g_module_error();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(MenuTest, FoldersAndTheirWindowsGetTheSubmenuFilesDoNot) {
  Extension ext;
  File folder(At("Rushes"), true), other(At("Grade"), true), clip(At("a.mov"), false), clip2(At("b.mov"), false);
  File team_file(At("Framewick/Shared with me/Ana/Rushes/a.mov"), false);
  struct Case {
    const char* name;
    std::vector<const File*> selection;
    Entries want;
  };
  const Case cases[] = {
      {"a folder", {&folder}, kShare},
      {"a file", {&clip}, {}},
      {"files and a folder", {&clip, &folder, &clip2}, kShare},
      {"two folders", {&folder, &other}, kShare},
      {"nothing", {}, {}},
      // Without the daemon the team folder is unknown: no keeping or freeing.
      {"a team-folder file, daemon stopped", {&team_file}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ext.Menu(c.selection), c.want);
  }
  EXPECT_EQ(ext.Background(folder), kBackgroundShare);
}

TEST_F(MenuTest, ShareWithOpensTheFirstFolderOnly) {
  Extension ext;
  File clip(At("a.mov"), false), first(At("Día 1 + más/Cam A"), true), second(At("Day 2"), true),
      third(At("Day 3"), true);
  ASSERT_TRUE(ext.Activate({&clip, &first, &second, &third}, "app.fwk.share.with"));
  ASSERT_TRUE(Pump([] { return !Links::Get().Opened().empty(); }, std::chrono::seconds(20)));
  Pump([] { return false; }, std::chrono::milliseconds(500));  // room for a wrong second link
  auto links = Links::Get().Opened();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].find(' '), std::string::npos) << links[0];
  EXPECT_EQ(Decoded(links[0]), At("Día 1 + más/Cam A"));
}

TEST_F(MenuTest, ShareWithTeamWithoutTheAppOpensTheFirstFolder) {
  Extension ext;
  File first(At("Day 1"), true), second(At("Day 2"), true);
  ASSERT_TRUE(ext.Activate({&first, &second}, "app.fwk.share.team"));
  ASSERT_TRUE(Pump([] { return !Links::Get().Opened().empty(); }, std::chrono::seconds(20)));
  Pump([] { return false; }, std::chrono::milliseconds(500));
  auto links = Links::Get().Opened();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Decoded(links[0]), At("Day 1"));
}

}  // namespace
}  // namespace fwk::nautilus::testing
