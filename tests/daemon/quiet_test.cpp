// A team at rest writes nothing: catalog refreshes that bring the version
// already held leave every computer's local record on disk as it was.
#include <sys/stat.h>

#include "daemon/team_fixture.h"

namespace fwk::daemon::testing {
namespace {

using Quiet = TeamFixture;

// The record file's identity: a save replaces it with a new file.
std::pair<ino_t, int64_t> FileStamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST_F(Quiet, ARefreshOfAnUnchangedCatalogDoesNotRewriteTheLocalRecord) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  fs::path rushes = host.Home() / "footage" / "Rushes";
  fs::create_directories(rushes);
  ASSERT_TRUE(WriteFileAtomic(rushes / "a.mov", std::string(1000, 'a')));
  ASSERT_EQ(host.Fwk({"share", rushes.string()}).code, 0);
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob Editor")).code, 0);
  ASSERT_TRUE(Eventually([&] { return FindShare(bob.Local(), host.Local().shares.at(0).id).has_value(); }, 60s));
  struct Seen {
    Computer* c;
    std::pair<ino_t, int64_t> stamp;
    Time fetched;
  };
  // The member's long poll comes back within half a minute with the version
  // it holds, and so does the host's own. A window in which the catalog
  // moved (presence settling after the join) says nothing, and is tried again.
  for (int window = 0; window < 3; ++window) {
    const uint64_t version = bob.Local().catalog->version;
    std::vector<Seen> seen;
    for (Computer* c : {&host, &bob}) seen.push_back({c, FileStamp(c->DataDir() / "local.json"), c->Status().catalog_at});
    for (const Seen& s : seen) {
      ASSERT_TRUE(Eventually([&] { return s.c->Status().catalog_at != s.fetched; }, 60s)) << s.c->Name();
    }
    if (bob.Local().catalog->version != version) continue;
    for (const Seen& s : seen) {
      EXPECT_EQ(FileStamp(s.c->DataDir() / "local.json"), s.stamp) << s.c->Name() << " rewrote its local record";
    }
    return;
  }
  FAIL() << "the catalog never stayed at one version for a refresh";
}

}  // namespace
}  // namespace fwk::daemon::testing
