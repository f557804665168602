// The loopback team network: identities by source address, listening and
// dialling on each computer's own address, presence, and its table's text
// form.
#include <future>

#include "helpers.h"

namespace fwk::mesh {
namespace {

using peer::testing::Limit;
using peer::testing::LoopbackSubnet;
using namespace std::chrono_literals;

// Three computers at .1, .2 and .3 of the subnet. Each identity lists member, device and node ID
// in that order.
std::vector<LoopbackPeer> Table(const std::string& subnet) {
  return {{subnet + "1", {"host", "host-box", "1"}},
          {subnet + "2", {"alice", "alice-laptop", "2"}},
          {subnet + "3", {"bob", "bob-desk", "3"}}};
}

TEST(Loopback, TheTableReadsFromTextAndBack) {
  auto peers = ParseLoopbackPeers(" 127.0.0.1=host/host-box/1, 127.0.0.2=alice/alice-laptop/2,127.0.0.9=/kiosk/9 ");
  ASSERT_TRUE(peers) << peers.error().Text();
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[1], (LoopbackPeer{"127.0.0.2", {"alice", "alice-laptop", "2"}}));
  EXPECT_EQ((*peers)[2].identity.member, "");
  // Formatting gives back the form without spaces, in the table's order.
  EXPECT_EQ(FormatLoopbackPeers(*peers), "127.0.0.1=host/host-box/1,127.0.0.2=alice/alice-laptop/2,127.0.0.9=/kiosk/9");
  EXPECT_TRUE(ParseLoopbackPeers("")->empty());
  // Refused: two identity parts or four, an address without an identity, an address outside 127/8,
  // one address twice, and a host name instead of an address.
  for (std::string bad : {"127.0.0.1=host/box", "127.0.0.1", "10.0.0.1=a/b/1", "127.0.0.1=a/b/1,127.0.0.1=c/d/2",
                          "127.0.0.1=a/b/c/d", "localhost=a/b/1"}) {
    EXPECT_FALSE(ParseLoopbackPeers(bad)) << bad;
  }
}

TEST(Loopback, CallersAreKnownByTheAddressTheyDialFrom) {
  std::string subnet = LoopbackSubnet();
  auto table = Table(subnet);
  auto host = Loopback::Start({.self_ip = subnet + "1", .peers = table});
  auto alice = Loopback::Start({.self_ip = subnet + "2", .peers = table});
  ASSERT_TRUE(host && alice);
  // A second Start on an address already in use fails, as does a Start on an address the table
  // lacks.
  EXPECT_FALSE(Loopback::Start({.self_ip = subnet + "2", .peers = table})) << "two computers on one address";
  EXPECT_FALSE(Loopback::Start({.self_ip = subnet + "7", .peers = table})) << "an address not in the table";

  auto l = (*host)->Listen(":7700");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Address(), subnet + "1:7700");
  // A computer may listen only on its own address; ":7700" resolves to it.
  EXPECT_FALSE((*host)->Listen(subnet + "2:7701")) << "another computer's address";
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(Limit()); });
  auto dialed = (*alice)->Dial(Limit(), subnet + "1:7700");
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto a = accepted.get();
  ASSERT_TRUE(a) << a.error().Text();
  std::string caller = (*a)->RemoteAddress();
  // The accepted side sees the dialer's own table address with some port, which is what WhoIs maps
  // back to an identity.
  EXPECT_TRUE(caller.starts_with(subnet + "2:")) << caller;
  auto who = (*host)->WhoIs(Limit(), caller);
  ASSERT_TRUE(who) << who.error().Text();
  EXPECT_EQ(*who, (Identity{"alice", "alice-laptop", "2"}));
  // An address outside the table has no identity.
  EXPECT_FALSE((*host)->WhoIs(Limit(), "127.0.0.200:5000"));
  ASSERT_TRUE((*dialed)->Write(Limit(), std::string_view("hi")));
  uint8_t buf[2];
  // Two bytes written by alice arrive whole on the accepted connection.
  ASSERT_TRUE(net::ReadFull(Limit(), **a, buf));

  auto refused = (*alice)->Dial(Limit(), subnet + "3:7700");
  ASSERT_FALSE(refused);
  // bob's address is in the table but nothing listens there, which gives the connection-refused
  // error kind.
  EXPECT_TRUE(refused.error().Is(kConnectionRefused)) << refused.error().Text();
  EXPECT_FALSE((*alice)->Dial(Limit(), "127.0.0.200:7700")) << "not on the team";

  // A closed listener wakes its Accept and refuses new callers at once.
  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(Limit()); });
  // The Accept is still waiting before the Close.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  (*l)->Close();
  EXPECT_FALSE(waiting.get());
  auto again = (*alice)->Dial(Limit(), subnet + "1:7700");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kConnectionRefused)) << again.error().Text();
}

TEST(Loopback, PeersAreOnlineWhileTheirNetworkIsUp) {
  std::string subnet = LoopbackSubnet();
  auto table = Table(subnet);
  auto host = Loopback::Start({.self_ip = subnet + "1", .peers = table});
  auto bob = Loopback::Start({.self_ip = subnet + "3", .peers = table});
  ASSERT_TRUE(host && bob);
  EXPECT_EQ((*bob)->IPv4(), subnet + "3");
  // PeerIPs lists every other table entry in table order, started or not: .2 never started but is
  // listed.
  EXPECT_EQ((*bob)->PeerIPs(Limit()), (std::vector<std::string>{subnet + "1", subnet + "2"}));
  EXPECT_TRUE((*host)->PeerOnline(Limit(), subnet + "1")) << "itself";
  EXPECT_TRUE((*host)->PeerOnline(Limit(), subnet + "3"));
  EXPECT_FALSE((*host)->PeerOnline(Limit(), subnet + "2")) << "never started";
  EXPECT_FALSE((*host)->PeerOnline(Limit(), "127.0.0.200"));
  // An online peer's path is "direct"; an address outside the table has an empty path.
  EXPECT_EQ((*host)->PathTo(Limit(), subnet + "3"), "direct");
  EXPECT_EQ((*host)->PathTo(Limit(), "127.0.0.200"), "");

  auto l = (*bob)->Listen(":7700");
  ASSERT_TRUE(l);
  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(Limit()); });
  (*bob)->Close();
  EXPECT_FALSE(waiting.get()) << "Close ends the listeners";
  EXPECT_FALSE((*host)->PeerOnline(Limit(), subnet + "3"));
  EXPECT_FALSE((*bob)->Listen(":7700"));
  // After Close, the network neither listens nor dials.
  EXPECT_FALSE((*bob)->Dial(Limit(), subnet + "1:7699"));
  // The address is free again for the computer's next start.
  EXPECT_TRUE(Loopback::Start({.self_ip = subnet + "3", .peers = table}));
}

}  // namespace
}  // namespace fwk::mesh
