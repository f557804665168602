// The extension against real daemons: "Share with Team" on a host, and the
// keep downloaded and free up commands with their emblems on a member that
// sees the host's share in its team folder. The extension maps paths below
// the mount to the daemon's items; where the team folder can mount here,
// the files it acts on are the mount's own and their pins show in its
// extended attributes.
#include <sys/xattr.h>

#include <algorithm>

#include "daemon/team_fixture.h"
#include "extclient/client.h"
#include "harness.h"
#include "nautilus/actions.h"

namespace fwk::nautilus::testing {
namespace {

using daemon::testing::Eventually;
using namespace std::chrono_literals;

class TeamTest : public daemon::testing::TeamFixture {
 protected:
  void SetUp() override {
    Links::Get().Clear();
    TeamFixture::SetUp();
    ASSERT_NE(ExtensionType(), G_TYPE_INVALID) << "the module didn't load: " << g_module_error();
  }
  void TearDown() override {
    TeamFixture::TearDown();
    // Stopped, not killed, so that their team folders unmount.
    for (auto& c : computers_) c.Stop();
  }
  // A computer with its team folder, if it is to mount one, at a place of
  // its own.
  daemon::testing::Computer& AddComputer(const std::string& name, bool mount) {
    return Add(name, {"FWK_MOUNT=" + (mount ? (dir_.path / (name + "-Framewick")).string() : "off")});
  }
  // The extension and this test talk to that computer's daemon, which says
  // where its team folder is.
  void Use(const daemon::testing::Computer& c) {
    ::setenv("FWK_HOME", c.Home().c_str(), 1);
    ::unsetenv("FWK_SOCKET");
    mount_ = dir_.path / (c.Name() + "-Framewick");
  }
  std::vector<std::string> SharedPaths(daemon::testing::Computer& c) {
    std::vector<std::string> out;
    auto shares = c.Api().Shares(Context::Background().WithTimeout(10s));
    if (shares) {
      for (const auto& s : *shares) out.push_back(s.root);
    }
    return out;
  }

  fs::path mount_;
};

TEST_F(TeamTest, ShareWithTeamSharesInOrderAndOpensTheLinkOfTheFirstFailure) {
  auto& host = AddComputer("host", false);
  CreateTeam(host, "Crew", "Ana");
  Use(host);
  fs::path first = host.Home() / "footage" / "Day 1";
  fs::create_directories(first);
  ASSERT_TRUE(WriteFileAtomic(first / "a.mov", std::string(4096, 'a')));
  // Gone by the time it is shared: the daemon refuses it.
  fs::path second = host.Home() / "footage" / "Día 2 + más";
  fs::path third = host.Home() / "footage" / "Day 3";
  fs::create_directories(third);

  Extension ext;
  File f1(first.string(), true), f2(second.string(), true), f3(third.string(), true);
  ASSERT_TRUE(ext.Activate({&f1, &f2, &f3}, "app.fwk.share.team"));
  ASSERT_TRUE(Pump([] { return !Links::Get().Opened().empty(); }, 60s));
  auto links = Links::Get().Opened();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Decoded(links[0]), second.string());
  EXPECT_EQ(SharedPaths(host), std::vector<std::string>{first.string()});

  // All of them shared: nothing opens.
  Links::Get().Clear();
  fs::create_directories(host.Home() / "more");
  File f5((host.Home() / "more").string(), true);
  ASSERT_TRUE(ext.Activate({&f3, &f5}, "app.fwk.share.team"));
  ASSERT_TRUE(Eventually([&] { return SharedPaths(host).size() == 3; }, 60s));
  Pump([] { return false; }, 500ms);
  EXPECT_TRUE(Links::Get().Opened().empty());
}

TEST_F(TeamTest, KeepDownloadedAndFreeUpPinInOrderAndStopAtTheFirstFailure) {
  auto& host = AddComputer("host", false);
  CreateTeam(host, "Crew", "Ana");
  fs::path rushes = host.Home() / "footage" / "Rushes";
  fs::create_directories(rushes);
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
    ASSERT_TRUE(WriteFileAtomic(rushes / name, std::string(8192, name[0])));
  }
  auto shared = host.Fwk({"share", rushes.string()});
  ASSERT_EQ(shared.code, 0) << shared.out;
  auto& member = AddComputer("member", true);
  auto joined = Join(member, Invite(host, "Ben"));
  ASSERT_EQ(joined.code, 0) << joined.out;
  Use(member);

  const std::string share = "Shared with me/Ana/Rushes";
  auto item_at = [&](const std::string& name) -> std::optional<extclient::Item> {
    auto team = LoadTeam(10s);
    if (!team) return std::nullopt;
    const extclient::Item* item = team->index.Find(share + "/" + name);
    return item != nullptr ? std::optional(*item) : std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return item_at("c.mov").has_value(); }, 60s)) << "the member never saw the share";
  auto pinned = [&](const std::string& name) {
    return item_at(name).value_or(extclient::Item{}).pinned.value_or(false);
  };

  Extension ext;
  auto at = [&](const std::string& name) { return (mount_ / share / name).string(); };
  File a(at("a.mov"), false), b(at("b.mov"), false), c(at("c.mov"), false), ghost(at("ghost.mov"), false);
  File folder((mount_ / share).string(), true);
  for (const File* f : {&a, &b, &c}) ext.Update(*f);
  // The watcher's first reading asks for the emblems again.
  ASSERT_TRUE(Pump([&] { return a.Invalidated() > 0 && c.Invalidated() > 0; }, 30s));

  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> keep{"app.fwk.action.keepDownloaded", "Keep Downloaded"};
  const std::pair<std::string, std::string> free_up{"app.fwk.action.freeUp", "Free Up"};
  EXPECT_EQ(ext.Menu({&a, &b, &c}), Entries{keep});
  EXPECT_EQ(ext.Background(folder), (Entries{{"app.fwk.background.keepDownloaded", "Keep Downloaded"}}));
  EXPECT_EQ(ext.Menu({&folder}), Entries{keep}) << "a team-folder folder is not shared again";
  File top(mount_.string(), true);
  EXPECT_EQ(ext.Background(top), Entries{}) << "every member's footage is never kept at one click";
  // Folders show when their newest file changed.
  auto team = LoadTeam(10s);
  ASSERT_TRUE(team);
  int64_t newest = 0;
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
    newest = std::max(newest, team->index.Find(share + "/" + name)->mtime);
  }
  EXPECT_GT(newest, 0);
  EXPECT_EQ(team->index.Find(share)->mtime, newest);

  // The extension's paths are the team folder's own, when it is mounted.
  bool mounted = Eventually([&] { return fs::exists(at("c.mov")); }, 10s);
  auto kept_attr = [&](const File& f) {
    char value[8] = {};
    GFile* location = nautilus_file_info_get_location(f.info());
    char* path = g_file_get_path(location);
    ssize_t n = ::getxattr(path, "user.fwk.pinned", value, sizeof value - 1);
    g_free(path);
    g_object_unref(location);
    return n > 0 ? std::string(value, size_t(n)) : std::string("<none>");
  };
  if (!mounted) std::cerr << "no team folder mounted here: its paths stand in\n";

  int before = a.Invalidated();
  ASSERT_TRUE(ext.ActivateAndWait({&a, &b, &c}, keep.first));
  EXPECT_TRUE(pinned("a.mov") && pinned("b.mov") && pinned("c.mov"));
  if (mounted) {
    EXPECT_TRUE(Eventually([&] { return kept_attr(b) == "1"; }, 10s)) << kept_attr(b);
  }
  EXPECT_GT(a.Invalidated(), before);
  ext.Update(a);
  std::vector<std::string> emblems = a.Emblems();
  EXPECT_NE(std::ranges::find(emblems, "emblem-downloads"), emblems.end());
  Entries offered = ext.Menu({&a, &b, &c});
  EXPECT_EQ(offered, Entries{free_up});

  ASSERT_TRUE(ext.ActivateAndWait({&a, &b, &c}, free_up.first));
  EXPECT_FALSE(pinned("a.mov") || pinned("b.mov") || pinned("c.mov"));
  if (mounted) {
    EXPECT_TRUE(Eventually([&] { return kept_attr(b) == "0"; }, 10s)) << kept_attr(b);
  }

  // The second of three is no longer in the team folder.
  ASSERT_TRUE(ext.ActivateAndWait({&a, &ghost, &c}, keep.first));
  EXPECT_TRUE(pinned("a.mov"));
  EXPECT_FALSE(pinned("c.mov"));

  // Kept from elsewhere: the watcher sees the change and asks again.
  int c_before = c.Invalidated();
  auto id = item_at("c.mov")->id;
  auto reply = extclient::request("POST", "/v1/fp/pin", "{\"id\":" + extclient::Quote(id) + ",\"pinned\":true}");
  ASSERT_TRUE(reply && reply->status == 200);
  ASSERT_TRUE(Pump([&] { return c.Invalidated() > c_before; }, 40s)) << "the watcher missed the change";

  ASSERT_TRUE(ext.ActivateAndWait({&a, &ghost, &c}, free_up.first));
  EXPECT_FALSE(pinned("a.mov"));
  EXPECT_TRUE(pinned("c.mov"));
}

}  // namespace
}  // namespace fwk::nautilus::testing
