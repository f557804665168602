// Computers going away and coming back: the host's outage as members live
// through it, and the presence watch telling everyone when a member's
// computer goes offline.
#include <gtest/gtest.h>

#include <optional>

#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

class Outage : public TeamFixture {
 protected:
  // A team of the host and Bob, whose share is in the host's catalog.
  void Start(Computer& host, Computer& bob) {
    CreateTeam(host, "Night Crew", "Ana Lead");
    ASSERT_EQ(Join(bob, Invite(host, "Bob")).code, 0);
    ASSERT_EQ(bob.Stop(), 0);
    SeedShare(bob, kShare, "Rushes");
    SeedShare(bob, kExtras, "Extras");  // rescanned after Rushes
    ASSERT_TRUE(bob.Start());
    ASSERT_TRUE(Eventually([&] { return FindShare(host.Local(), kShare).has_value(); }, 30s));
    // Bob's copy of the catalog is what must outlive an outage: he must
    // have been sent it first.
    ASSERT_TRUE(Eventually([&] { return FindShare(bob.Local(), kShare).has_value(); }, 30s));
  }

  // When the host last took in a publication of the share, from its record.
  static std::optional<Time> Published(const Computer& host, const std::string& id) {
    auto text = ReadFile(host.DataDir() / "host.json");
    if (!text) return std::nullopt;
    auto state = json::Decode<team::HostState>(*text);
    if (!state || !state->shares.contains(id)) return std::nullopt;
    return state->shares.at(id).updated;
  }

  const std::string kShare = "b0b0b0b0b0b0b0b0";
  const std::string kExtras = "b1b1b1b1b1b1b1b1";
};

TEST_F(Outage, MembersLiveThroughTheHostsOutage) {
  Computer& host = Add("studio");
  Computer& bob = Add("bob-laptop");
  Start(host, bob);
  ASSERT_TRUE(bob.WaitPhase("running"));

  ASSERT_EQ(host.Stop(), 0);
  // Read while nobody can publish.
  auto before = Published(host, kShare), extras_before = Published(host, kExtras);
  ASSERT_TRUE(before && extras_before);
  // A failed request counts at once; the wait allows for a request that has
  // to run out its own time, and the pause before the next.
  ASSERT_TRUE(bob.WaitPhase("host-offline", 45s)) << bob.Status().phase;
  api::Status st = bob.Status();
  EXPECT_FALSE(st.host_online);
  EXPECT_EQ(st.error, "can't reach the team's host computer");
  // What the team looked like stays in place.
  EXPECT_TRUE(FindShare(bob.Local(), kShare));
  auto members = bob.Api().Members(Context::Background());
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);

  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(bob.WaitPhase("running", 60s)) << bob.Status().phase;
  EXPECT_TRUE(Eventually([&] { return bob.Status().host_online; }, 30s));
  // Bob publishes his shares again once he sees the host back...
  ASSERT_TRUE(Eventually(
      [&] { return Published(host, kShare) != before && Published(host, kExtras) != extras_before; }, 30s));
  auto again = Published(host, kShare), extras = Published(host, kExtras);
  // ...and only once: a rescan that finds Extras changed publishes it alone.
  (void)WriteFileAtomic(bob.Home() / "footage" / "Extras" / "new.mov", std::string(4096, 'n'));
  ASSERT_TRUE(Eventually([&] { return Published(host, kExtras) != extras; }, 60s));
  EXPECT_EQ(Published(host, kShare), again);
  EXPECT_TRUE(FindShare(bob.Local(), kShare));

  // Bob's computer starting while the host is away keeps trying, and says why.
  std::string code = Invite(host, "Stranger");
  ASSERT_EQ(host.Stop(), 0);
  ASSERT_EQ(bob.Stop(), 0);
  ASSERT_TRUE(bob.Start());
  ASSERT_TRUE(bob.WaitPhase("host-offline", 30s)) << bob.Status().phase << ": " << bob.Status().error;
  EXPECT_NE(bob.Status().error.find("the team's host computer is offline"), std::string::npos) << bob.Status().error;
  EXPECT_TRUE(FindShare(bob.Local(), kShare)) << "the catalog outlives the restart";
  Computer& stranger = Add("stranger");
  ASSERT_TRUE(stranger.Start());
  auto check = stranger.Api().CheckInvite(Context::Background(), code);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "the team's host computer is offline");
  ASSERT_TRUE(host.Start());
  EXPECT_TRUE(bob.WaitPhase("running", 40s)) << bob.Status().phase;
}

TEST_F(Outage, OthersSeeAMembersComputerGoOffline) {
  Computer& host = Add("studio");
  Computer& bob = Add("bob-laptop");
  Start(host, bob);
  Computer& cleo = Add("cleo-desk");
  ASSERT_EQ(Join(cleo, Invite(host, "Cleo")).code, 0);
  auto online = [&](Computer& c) {
    auto s = FindShare(c.Local(), kShare);
    return s ? std::optional<bool>(s->owner_online) : std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return online(cleo) == true && online(host) == true; }, 30s));

  bob.Kill();
  // A presence pass every few seconds, and the news travelling to Cleo.
  EXPECT_TRUE(Eventually([&] { return online(cleo) == false && online(host) == false; }, 60s));

  ASSERT_TRUE(bob.Start());
  EXPECT_TRUE(Eventually([&] { return online(cleo) == true && online(host) == true; }, 30s));
}

}  // namespace
}  // namespace fwk::daemon
