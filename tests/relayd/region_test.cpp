// The relay as a region of the team network: nodes without a direct route
// meet there instead of at the team server, each proves its node key, and
// only two nodes that asked for each other are paired.
#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/secret.h"
#include "helpers.h"
#include "mesh/forwarder.h"
#include "mesh/harness.h"
#include "proto/keys.h"
#include "proto/region.h"

namespace fwk::relayd {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mesh::testing::Call;
using mesh::testing::EchoServer;
using mesh::testing::Forwarder;
using mesh::testing::Limit;
using mesh::testing::MustUp;

mesh::HttpSettings NodeHttp(const std::string& relay_address) {
  auto o = MemberOptions(relay_address);
  return {.resolve = o.resolve, .extra_ca_file = o.extra_ca_file};
}

// Alice and Bob, members whose direct routes to each other are cut, with
// the relay reachable; the team's map names the relay as a region or not.
struct CutTeam {
  LocalRelay relay;
  mesh::testing::Team team;
  std::shared_ptr<mesh::Node> host, alice, bob;
  std::unique_ptr<Forwarder> alice_route, bob_route;

  CutTeam(bool region, Config config = TestConfig())
      : relay(std::move(config)), team(region ? "https://relay.test" : "") {
    host = MustUp(team.Host("host", team.Key("owner")));
    alice = Up("alice", alice_route);
    bob = Up("bob", bob_route);
  }

  std::shared_ptr<mesh::Node> Up(const std::string& name, std::unique_ptr<Forwarder>& route) {
    auto listen = control::FreeLoopbackAddr();
    if (!listen) throw std::runtime_error(listen.error().Text());
    route = std::make_unique<Forwarder>(*listen);
    route->Cut();
    auto o = team.Member(name, team.Key(name));
    o.listen_address = *listen;
    o.advertise = {route->Address()};
    o.http = NodeHttp(relay.address);
    return MustUp(o);
  }
};

TEST(Region, MembersWithoutADirectRouteMeetAtTheRegionNotAtTheTeamServer) {
  CutTeam t(true);
  ASSERT_FALSE(t.relay.address.empty());
  EchoServer echo(*t.bob, 7700);
  ASSERT_TRUE(support::Eventually([&] { return t.alice->PeerOnline(Limit(), t.bob->IPv4()); }, 30s));

  std::string big = Pattern(2 << 20);
  auto answer = Call(*t.alice, t.bob->IPv4() + ":7700", big);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(*answer == "alice:" + big);
  EXPECT_EQ(t.alice->PathTo(Limit(), t.bob->IPv4()), "relay");
  EXPECT_EQ(echo.Callers().back(), "alice/alice");
  // Both ways through the region: the request and its echo, each inside
  // the nodes' own Noise frames.
  const Region& region = t.relay.relay->RegionEndpoint();
  ASSERT_TRUE(support::Eventually([&] { return region.LinksSpliced() == 1; }, 10s));
  EXPECT_GE(region.BytesSpliced(), 2 * big.size());
}

TEST(Region, WithoutARegionInTheMapLinksStillGoThroughTheTeamServer) {
  CutTeam t(false);
  EchoServer echo(*t.bob, 7700);
  ASSERT_TRUE(support::Eventually([&] { return t.alice->PeerOnline(Limit(), t.bob->IPv4()); }, 30s));
  auto answer = Call(*t.alice, t.bob->IPv4() + ":7700", "hello");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "alice:hello");
  EXPECT_EQ(t.alice->PathTo(Limit(), t.bob->IPv4()), "relay");
  EXPECT_EQ(t.relay.relay->RegionEndpoint().LinksSpliced(), 0u);
}

// A node of the region's protocol, made by hand so that it can lie.
struct RawNode {
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  std::string Key() const { return proto::NodeKeyText(keys.public_key); }
};

struct Hello {
  std::string peer;
  std::string link;
  // Names this key instead of its own, with a proof made by its own.
  std::string claim{};
  std::string proof{};  // sent instead of the real proof
};

struct Opened {
  std::unique_ptr<net::Stream> stream;
  std::unique_ptr<net::Client> client;
};

Opened Open(const std::string& relay_address, const RawNode& node, const Hello& h) {
  auto client = std::make_unique<net::Client>(MemberOptions(relay_address));
  auto up = client->Upgrade(Limit(10s), {.url = "https://relay.test" + std::string(proto::kRegionPath)},
                            proto::kRegionUpgrade);
  if (!up || !up->stream) throw std::runtime_error("no upgrade");
  std::string key_hex = up->response.headers.Get(proto::kRegionKeyHeader);
  std::string nonce = up->response.headers.Get(proto::kRegionNonceHeader);
  crypto::PublicKey region_key;
  auto bytes = Unhex(key_hex).value();
  std::copy(bytes.begin(), bytes.end(), region_key.begin());
  proto::RegionHello hello{.node_key = h.claim.empty() ? node.Key() : h.claim, .peer = h.peer, .link = h.link};
  hello.proof = h.proof.empty() ? proto::RegionProof(crypto::X25519(node.keys.private_key, region_key).value(),
                                                      key_hex, nonce, hello)
                                : h.proof;
  if (!up->stream->Write(Limit(), proto::EncodeRegionMessage(json::Encode(hello)))) throw std::runtime_error("write");
  return {std::move(up->stream), std::move(client)};
}

// The region's answer: "" when paired.
std::string AnswerOf(net::Stream& s) {
  uint8_t prefix[2];
  if (!net::ReadFull(Limit(30s), s, prefix)) return "(no answer)";
  std::string text(proto::RegionMessageSize(prefix), '\0');
  if (!net::ReadFull(Limit(), s, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()))) return "(cut)";
  auto a = json::Decode<proto::RegionAnswer>(text);
  return a ? a->error : "(malformed)";
}

TEST(Region, PairsTwoNodesThatNamedEachOtherAndPassesTheirBytesUnchanged) {
  LocalRelay relay;
  RawNode a, b;
  std::string link = proto::NewLinkID();
  auto first = Open(relay.address, a, {b.Key(), link});
  auto second = Open(relay.address, b, {a.Key(), link});
  ASSERT_EQ(AnswerOf(*first.stream), "");
  ASSERT_EQ(AnswerOf(*second.stream), "");
  std::string there = Pattern(300000, 3), back = Pattern(200000, 4);
  auto at_b = std::async(std::launch::async, [&] { return Exchange(*second.stream, back, there.size()); });
  std::string at_a = Exchange(*first.stream, there, back.size());
  EXPECT_TRUE(at_a == back);
  EXPECT_TRUE(at_b.get() == there);
  first.stream->Close();
  ASSERT_TRUE(support::Eventually([&] { return relay.relay->RegionEndpoint().LinksSpliced() == 1; }, 10s));
  EXPECT_EQ(relay.relay->RegionEndpoint().BytesSpliced(), there.size() + back.size());
}

TEST(Region, RefusesWhatItCannotPairSafely) {
  Config cfg = TestConfig();
  cfg.region_wait = 1s;
  cfg.region_links_per_node = 1;
  LocalRelay relay(cfg);
  RawNode a, b, c;
  std::string link = proto::NewLinkID();

  // Each case: what the waiting node and then a second node send, and what
  // the second hears.
  struct Case {
    std::string name;
    std::function<Hello(const std::string& link)> second;
    const RawNode* sender;
    std::string want;
  };
  std::vector<Case> cases = {
      {"someone else's key", [&](const std::string& l) { return Hello{a.Key(), l, b.Key()}; }, &c,
       "the node key's proof did not match"},
      {"a forged proof", [&](const std::string& l) { return Hello{a.Key(), l, "", std::string(64, '0')}; }, &b,
       "the node key's proof did not match"},
      {"a third node on the link", [&](const std::string& l) { return Hello{a.Key(), l}; }, &c,
       "that link ID is taken"},
      {"a malformed link ID", [&](const std::string&) { return Hello{a.Key(), "xyz"}; }, &b,
       "the hello's link ID is malformed"},
      {"itself", [&](const std::string& l) { return Hello{b.Key(), l}; }, &b, "a node cannot link to itself"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string l = proto::NewLinkID();
    auto waiting = Open(relay.address, a, {b.Key(), l});
    auto refused = Open(relay.address, *tc.sender, tc.second(l));
    EXPECT_EQ(AnswerOf(*refused.stream), tc.want);
    // Nobody came who was asked for: the waiting node is sent away.
    EXPECT_EQ(AnswerOf(*waiting.stream), "the peer did not come to the region within 1s");
  }

  // One link per node: a second waiting one is refused, and said why.
  auto waiting = Open(relay.address, a, {b.Key(), link});
  auto over = Open(relay.address, a, {c.Key(), proto::NewLinkID()});
  EXPECT_EQ(AnswerOf(*over.stream), "the region is full: 1 links for one node (--region-links-per-node)");
  EXPECT_EQ(AnswerOf(*waiting.stream), "the peer did not come to the region within 1s");
  EXPECT_EQ(relay.relay->RegionEndpoint().LinksSpliced(), 0u);
}

}  // namespace
}  // namespace fwk::relayd
