// Folders whose paths cannot be stored and read back are refused when
// shared, and what is stored reads back as the same folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "harness.h"
#include "team/records.h"

namespace fwk::daemon {
namespace {

namespace fs = std::filesystem;

// A daemon of a member computer that has not started its runner: sharing
// is all it does here.
class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team::Local rec;
    rec.role = team::kRoleMember;
    rec.team = "Night Crew";
    rec.me.slug = "bob";
    rec.me.display = "Bob";
    fs::create_directories(DataDir());
    ASSERT_TRUE(WriteFileAtomic(DataDir() / "local.json", json::Encode(rec)));
  }
  fs::path DataDir() const { return home_.path / "fwkd"; }
  std::unique_ptr<Daemon> Open(std::string team_folder = "") {
    Config cfg;
    cfg.data_dir = DataDir().string();
    cfg.team_folder = std::move(team_folder);
    auto d = Daemon::New(cfg);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }

  testing::ScopedHome home_;
};

TEST_F(SharesTest, PathsThatCannotBeReadBackAreRefusedOrLeftOut) {
  fs::path footage = home_.path / "footage";
  fs::create_directories(footage / "Rushes/etc");
  fs::create_directories(footage / "Caf\xe9");
  fs::path epreuves = footage / "\xc3\x89preuves \xe6\x97\xa5";
  fs::create_directories(epreuves);
  // A file the scan leaves out does not stop the folder from being shared.
  for (const char* f : {"ok.mov", "caf\xe9.mov"}) ASSERT_TRUE(WriteFileAtomic(epreuves / f, "x"));
  auto d = Open();
  ASSERT_TRUE(d);

  struct Case {
    std::string name;
    std::string path;
    std::string error;  // empty: shared
  } cases[] = {
      {"a NUL inside", (footage / "Rushes").string() + std::string(1, '\0') + "/etc", "can't contain a NUL byte"},
      {"a NUL at the end", (footage / "Rushes").string() + std::string(1, '\0'), "can't contain a NUL byte"},
      {"not UTF-8", (footage / "Caf\xe9").string(), "its path is not valid UTF-8; rename the folder first"},
      {"UTF-8 beyond ASCII", epreuves.string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = d->shares().Add(c.path, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(share);
      EXPECT_NE(share.error().Text().find(c.error), std::string::npos) << share.error().Text();
      continue;
    }
    ASSERT_TRUE(share) << share.error().Text();
    EXPECT_EQ(share->root, c.path);
  }
  d.reset();

  // Only the UTF-8 folder was stored, and it reads back as the same folder.
  auto again = Open();
  ASSERT_TRUE(again);
  auto shares = again->shares().List();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].root, epreuves.string());
  EXPECT_EQ(shares[0].name, "\xc3\x89preuves \xe6\x97\xa5");
  EXPECT_TRUE(fs::is_directory(shares[0].root));
}

// The team folder shows what others share, some of it with this computer
// alone: shared on, it would hand that to everyone. A folder in or around
// another share would show its footage twice.
TEST_F(SharesTest, TeamFolderAndFoldersInOrAroundSharesAreRefused) {
  const fs::path team_folder = home_.path / "Framewick";
  const fs::path projects = home_.path / "projects";
  const fs::path footage = projects / "footage";
  for (const fs::path& p : {team_folder / "Shared with me/Ana", footage / "A001", projects / "other"}) {
    fs::create_directories(p);
  }
  fs::create_directory_symlink(team_folder, home_.path / "team-link");
  fs::create_directory_symlink(footage, home_.path / "footage-link");
  auto d = Open(team_folder.string() + "/");
  ASSERT_TRUE(d);
  auto shared = d->shares().Add(footage.string(), {});
  ASSERT_TRUE(shared) << shared.error().Text();

  struct Case {
    std::string name;
    fs::path path;
    std::string error;  // empty: the existing share comes back
  } cases[] = {
      {"the team folder", team_folder, "it's the team folder or inside it"},
      {"inside the team folder", team_folder / "Shared with me/Ana", "it's the team folder or inside it"},
      {"the team folder through a link", home_.path / "team-link", "it's the team folder or inside it"},
      {"a folder holding the team folder", home_.path, "it holds the team folder (" + team_folder.string() + ")"},
      {"inside a share", footage / "A001", "it's inside \"footage\", which you share already"},
      {"around a share", projects, "it holds \"footage\", which you share already"},
      {"a share through a link", home_.path / "footage-link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = d->shares().Add(c.path.string(), {"bob"});
    if (c.error.empty()) {
      ASSERT_TRUE(share) << share.error().Text();
      EXPECT_EQ(share->id, shared->id);
      continue;
    }
    ASSERT_FALSE(share);
    EXPECT_NE(share.error().Text().find(c.error), std::string::npos) << share.error().Text();
    EXPECT_NE(share.error().Text().find("instead"), std::string::npos) << share.error().Text();
  }
  // A folder beside the share is no trouble.
  auto beside = d->shares().Add((projects / "other").string(), {});
  ASSERT_TRUE(beside) << beside.error().Text();
  auto shares = d->shares().List();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].grants, std::vector<std::string>{"bob"});
}

}  // namespace
}  // namespace fwk::daemon
