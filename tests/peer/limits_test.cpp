// A computer's peer port under a flood of connections that ask nothing:
// team members still get answers and the flood is dropped.
#include <gtest/gtest.h>

#include "helpers.h"
#include "net/flood.h"

namespace fwk::peer {
namespace {

using namespace testing;

TEST(PeerLimits, IdleAndSlowClientsMakeRoomForMembers) {
  // Only the loopback network exposes the peer port as plain TCP; the
  // overlay lets nobody past its handshake.
  Team team(Kind::kLoopback, {"owner", "alice"});
  Shared shared("owner");
  team::FileEntry entry = shared.Add("clip.mov", Pattern(1000));
  Running owner(team.Net("owner"), shared.index);
  auto alice = NewClient(team.Net("alice"));

  net::testing::Flood flood(team.Addr("owner"), 2000, 200, net::testing::EndlessHead());
  ASSERT_EQ(flood.Opened(), 2200u);
  const std::string url = "http://" + team.Addr("owner") + "/v1/piece/share-1/" + entry.id + "?v=" + entry.version + "&i=0";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = Get(*alice, url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
  }
  const size_t max = net::ServerOptions{}.max_connections;
  auto until = Clock::now() + 60s;
  while (flood.ClosedByServer() < flood.Opened() - max && Clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_GE(flood.ClosedByServer(), flood.Opened() - max);
}

}  // namespace
}  // namespace fwk::peer
