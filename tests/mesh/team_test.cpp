// Three computers' nodes on one machine, each with its own state: the host's
// own node in direct mode, two members through the key-pinning shim.
#include <gtest/gtest.h>

#include "harness.h"

namespace fwk::mesh {
namespace {

using namespace testing;

TEST(Team, MembersJoinTalkAndLeave) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  auto alice = MustUp(team.Member("alice-laptop", team.Key("alice")));
  auto bob = MustUp(team.Member("bob-desk", team.Key("bob")));

  // Only the members, which join through the shim, hold a pinned server key; the host's own node
  // has none.
  EXPECT_TRUE(host->PinnedKey().empty());
  EXPECT_FALSE(alice->PinnedKey().empty());
  EXPECT_TRUE(alice->IPv4().starts_with("100.64.0."));
  auto ips = bob->PeerIPs(Limit());
  // Bob sees the other two nodes but not himself, and the order follows when each device joined.
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0], host->IPv4());  // the oldest device is the host
  EXPECT_EQ(ips[1], alice->IPv4());

  // The echo answers with the caller's user name before the payload and records callers as
  // "user/device".
  EchoServer echo(*host, 7700);
  auto answer = Call(*alice, host->IPv4() + ":7700", "hello");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "alice:hello");
  auto callers = echo.Callers();
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_EQ(callers[0], "alice/alice-laptop");
  EXPECT_EQ(host->PathTo(Limit(), alice->IPv4()), "direct");

  EXPECT_TRUE(host->PeerOnline(Limit(), bob->IPv4()));
  bob->Close();
  // The host learns that Bob is offline only from a later network map, hence the wait.
  EXPECT_TRUE(Eventually([&] { return !host->PeerOnline(Limit(), bob->IPv4()); }, 30s));
}

}  // namespace
}  // namespace fwk::mesh

namespace fwk::mesh {
namespace {

using namespace testing;

TEST(Team, RefusesKeysThatAreUsedExpiredOrUnknown) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  std::string used = team.Key("alice");
  auto first = MustUp(team.Member("first", used));
  // A key that lives 1 ms; the 20 ms sleep makes sure it has expired before it is used.
  std::string expired = team.Key("alice", 1ms);
  std::this_thread::sleep_for(20ms);
  struct Case {
    std::string name, key, want;
    const ErrorId* why;
  } cases[] = {
      {"reused", used, "authkey already used", &ErrKeyUsed},
      {"expired", expired, "authkey expired", &ErrKeyExpired},
      {"unknown", "fwkpreauth-0123456789abcdef0123456789abcdef0123456789abcdef", "invalid authkey", &ErrKeyUnknown},
      {"another prefix", "preauth-0123456789abcdef", "invalid authkey", &ErrKeyUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case joins under its own name, so each uses its own state folder, which the check below
    // reads.
    auto node = Up(Limit(), team.Member(c.name, c.key));
    ASSERT_FALSE(node);
    EXPECT_TRUE(node.error().Text().starts_with("join tailnet: ")) << node.error().Text();
    EXPECT_NE(node.error().Text().find(c.want), std::string::npos) << node.error().Text();
    // Callers tell the refusals apart by identity, not by these words.
    EXPECT_TRUE(node.error().Is(ErrNotJoined));
    // Each refusal carries both the general ErrNotJoined and its own reason, so callers can test
    // either one.
    EXPECT_TRUE(node.error().Is(*c.why));
    EXPECT_FALSE(Enrolled(team.State(c.name)));
  }
  auto nodes = team.control->ListNodes(Limit());
  ASSERT_TRUE(nodes);
  // Failed joins leave no node behind on the server.
  EXPECT_EQ(nodes->size(), 2u);  // the host and "first" only
}

TEST(Team, RestartedNodesRejoinFromStoredState) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  auto alice = MustUp(team.Member("alice", team.Key("alice")));
  std::string ip = alice->IPv4();
  std::string pinned = alice->PinnedKey();
  alice->Close();
  // Dropping the node before rejoining means the second node starts only from what the first one
  // stored.
  alice.reset();
  ASSERT_TRUE(Enrolled(team.State("alice")));

  // With no key, the stored enrolment is enough; the pin from the first join still guards the
  // server's identity, and the device keeps its address.
  auto options = team.Member("alice");  // no key this time
  options.pinned_key = pinned;
  alice = MustUp(options);
  EXPECT_EQ(alice->IPv4(), ip);
  EchoServer echo(*host, 7700);
  auto answer = Call(*alice, host->IPv4() + ":7700", "back");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "alice:back");

  // The server restarts: nodes reconnect by themselves and stay usable.
  team.Restart();
  // After a server restart the node reconnects by itself, so both the call and the peer's online
  // state are polled until they recover.
  EXPECT_TRUE(Eventually([&] { return Call(*alice, host->IPv4() + ":7700", "again").value_or("") == "alice:again"; },
                         20s));
  EXPECT_TRUE(Eventually([&] { return host->PeerOnline(Limit(), ip); }, 20s));

  // A device that never joined needs a key.
  auto stranger = Up(Limit(), team.Member("stranger"));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), "this device has not joined a team yet");
}

TEST(Team, PolicyOpensOnlyThePeerPort) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  auto alice = MustUp(team.Member("alice", team.Key("alice")));
  EchoServer peer_port(*host, 7700);
  EchoServer other_port(*host, 7701);
  // Port 7701 has a listener and is still refused, while 22 and 7702 have none. Every refusal
  // names the policy, so it comes from the rules and not from a closed port.
  for (std::string port : {"7701", "22", "7702"}) {
    SCOPED_TRACE(port);
    auto fd = alice->Dial(Limit(), host->IPv4() + ":" + port);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Is(kConnectionRefused)) << fd.error().Text();
    EXPECT_NE(fd.error().Text().find("policy"), std::string::npos) << fd.error().Text();
  }
  // Also between a device and itself.
  EXPECT_FALSE(host->Dial(Limit(), host->IPv4() + ":7701"));
  EXPECT_TRUE(other_port.Callers().empty());
  // Port 7700 is open even from a device to itself, and the echo names the host's user, "owner".
  EXPECT_EQ(Call(*host, host->IPv4() + ":7700", "me").value_or(""), "owner:me");
}

TEST(Team, WhoIsNamesTheDiallingDevice) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  auto alice = MustUp(team.Member("Alice's MacBook Pro", team.Key("alice")));
  auto listener = host->Listen(":7700");
  ASSERT_TRUE(listener);
  Result<std::unique_ptr<net::Stream>> dialed = Fail("not dialed");
  // Dial and Accept each wait for the other, so the dial runs on its own thread.
  std::thread dial([&] { dialed = alice->Dial(Limit(), host->IPv4() + ":7700"); });
  auto accepted = (*listener)->Accept(Limit());
  dial.join();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(dialed) << dialed.error().Text();
  std::string caller = (*accepted)->RemoteAddress();
  EXPECT_TRUE(caller.starts_with(alice->IPv4() + ":"));
  auto who = host->WhoIs(Limit(), caller);
  ASSERT_TRUE(who) << who.error().Text();
  auto nodes = team.control->ListNodes(Limit());
  ASSERT_TRUE(nodes);
  std::string id;
  for (const auto& n : *nodes) {
    if (n.user == "alice") id = n.id;
  }
  // WhoIs gives the user, the device name lowered with its punctuation and spaces turned into
  // dashes, and the node id that the server lists.
  EXPECT_EQ(*who, (Identity{"alice", "alice-s-macbook-pro", id}));
  // An address that belongs to no node finds nobody.
  EXPECT_FALSE(host->WhoIs(Limit(), "100.64.9.9:1234"));
}

TEST(Team, RemovedMembersCanNeitherDialNorListen) {
  Team team;
  auto host = MustUp(team.Host("host", team.Key("owner")));
  auto alice = MustUp(team.Member("alice", team.Key("alice")));
  auto bob = MustUp(team.Member("bob", team.Key("bob")));
  EchoServer echo(*host, 7700);
  auto alice_listener = alice->Listen(":7700");
  ASSERT_TRUE(alice_listener);
  ASSERT_TRUE(Call(*alice, host->IPv4() + ":7700", "hi"));

  // The user is named in upper case yet "alice" is removed, so the match ignores case.
  ASSERT_TRUE(team.control->RemoveUser(Limit(), "ALICE"));
  // Removal reaches Alice's node only through a later network map, so each dial is limited to 5 s
  // and retried until one fails.
  EXPECT_TRUE(Eventually([&] { return !alice->Dial(Limit(5s), host->IPv4() + ":7700"); }));
  EXPECT_FALSE(alice->Listen(":7700"));
  // A listener opened before the removal stops accepting as well.
  EXPECT_FALSE((*alice_listener)->Accept(Limit(5s)));
  EXPECT_FALSE(host->Dial(Limit(5s), alice->IPv4() + ":7700"));
  // Removing one user leaves the other members' links working.
  EXPECT_EQ(Call(*bob, host->IPv4() + ":7700", "still here").value_or(""), "bob:still here");
  auto nodes = team.control->ListNodes(Limit());
  ASSERT_TRUE(nodes);
  for (const auto& n : *nodes) EXPECT_NE(n.user, "alice");
}

}  // namespace
}  // namespace fwk::mesh
