// Links without a direct route go through the coordination server's relay,
// still end to end encrypted; when the route comes back, new links go direct.
#include <gtest/gtest.h>

#include "forwarder.h"
#include "harness.h"

namespace fwk::mesh {
namespace {

using namespace testing;

TEST(Relay, CarriesLinksWithoutADirectRouteAndStepsAsideWhenItReturns) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  // Bob's only reported endpoint is a forwarder to his real listener, so
  // cutting the forwarder cuts every direct route to him.
  auto bob_listen = control::FreeLoopbackAddr();
  ASSERT_TRUE(bob_listen);
  Forwarder route(*bob_listen);
  route.Cut();
  auto alice_options = team.Member("alice", team.Key("alice"));
  auto alice = MustUp(alice_options);
  auto bob_options = team.Member("bob", team.Key("bob"));
  bob_options.listen_address = *bob_listen;
  bob_options.advertise = {route.Address()};
  auto bob = MustUp(bob_options);
  EchoServer echo(*bob, 7700);
  // Alice learns of Bob from the next network map.
  ASSERT_TRUE(Eventually([&] { return alice->PeerOnline(Limit(), bob->IPv4()); }, 30s));

  std::string big(300 * 1024, 'x');  // many frames each way
  auto answer = Call(*alice, bob->IPv4() + ":7700", big);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "alice:" + big);
  EXPECT_EQ(alice->PathTo(Limit(), bob->IPv4()), "relay");
  EXPECT_EQ(bob->PathTo(Limit(), alice->IPv4()), "relay");
  EXPECT_EQ(echo.Callers().back(), "alice/alice");

  route.Restore();
  answer = Call(*alice, bob->IPv4() + ":7700", "again");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "alice:again");
  EXPECT_EQ(alice->PathTo(Limit(), bob->IPv4()), "direct");
  EXPECT_GE(route.Connections(), 1);
}

}  // namespace
}  // namespace fwk::mesh
