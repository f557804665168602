// Nobody but the real coordination server can bring a node up, and nobody
// between two nodes can read or change what they say.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/json.h"
#include "forwarder.h"
#include "harness.h"
#include "mesh/channel.h"
#include "net/proxy.h"
#include "net/server.h"
#include "proto/messages.h"

namespace fwk::mesh {
namespace {

using namespace testing;

// Passes everything to the real server and notes each request's path.
struct RecordingProxy {
  explicit RecordingProxy(const std::string& backend)
      : proxy({.backend = backend}),
        server([this](net::Request& req, net::ResponseWriter& w) {
          {
            std::lock_guard lock(mu);
            paths.push_back(req.path);
          }
          proxy(req, w);
        }) {
    address = server.ListenTcp("127.0.0.1:0").value_or("");
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  net::ReverseProxy proxy;
  net::Server server;
  std::string address;
  std::mutex mu;
  std::vector<std::string> paths;
};

// Stands where the server should be, with a key of its own: it answers the
// key request and tries to complete the control handshake.
struct ImpostorServer {
  ImpostorServer()
      : key(crypto::GenerateKeyPair()),
        server([this](net::Request& req, net::ResponseWriter& w) { Handle(req, w); }) {
    address = server.ListenTcp("127.0.0.1:0").value_or("");
  }
  void Handle(net::Request& req, net::ResponseWriter& w) {
    if (req.path == proto::kKeyPath) {
      w.Send(200, json::Value{{"publicKey", proto::MachineKeyText(key.public_key)}}.dump(), "application/json");
      return;
    }
    ++attempts;
    auto stream = w.Upgrade(req.headers.Get("Upgrade"));
    if (!stream) return;
    FrameReader reader(**stream);
    auto hs = ResponderHandshake(req.ctx.WithTimeout(5s), **stream, reader, key, proto::kControlPrologue,
                                 [](const crypto::PublicKey&) -> Status { return {}; });
    if (hs) ++completed;
  }
  crypto::KeyPair key;
  net::Server server;
  std::string address;
  std::atomic<int> attempts = 0;
  std::atomic<int> completed = 0;
};

TEST(Impostor, MismatchedFingerprintNeverRegisters) {
  Team team;
  RecordingProxy relay(team.control->ListenAddr());
  auto options = team.Member("alice", team.Key("alice"));
  options.control_url = "http://" + relay.address;
  options.fingerprint = proto::Fingerprint(proto::MachineKeyText(crypto::GenerateKeyPair().public_key));
  auto node = Up(Limit(), options);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(),
            "the team server's identity did not match the invite; something may be impersonating it");
  EXPECT_EQ(relay.Paths(), std::vector<std::string>{"/key"});
  EXPECT_FALSE(Enrolled(options.state_dir));

  // The same key then works through the same path with the right fingerprint.
  options.fingerprint = team.fingerprint;
  auto good = Up(Limit(), options);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_NE(relay.Paths().back(), "/key");
}

TEST(Impostor, ChangedServerKeyCannotCompleteThePinnedHandshake) {
  Team team;
  auto alice = MustUp(team.Member("alice", team.Key("alice")));
  std::string pinned = alice->PinnedKey();
  std::string old_fingerprint = team.fingerprint;
  alice->Close();

  // The server comes back with a new identity on the same address.
  team.control.reset();
  std::filesystem::remove(team.dir.path / "control" / "noise_private.key");
  team.Restart();
  ASSERT_NE(team.fingerprint, old_fingerprint);

  auto options = team.Member("alice");
  options.fingerprint = old_fingerprint;
  options.pinned_key = pinned;
  auto node = Up(Limit(), options);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Text().starts_with("join tailnet: ")) << node.error().Text();

  // Asking again shows the new key; checked against the pin it is refused.
  auto fresh = FetchServerKey(Limit(), team.control->HTTPBase());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto s = VerifyServerKey(team.fingerprint, *fresh, pinned);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the team server's identity changed since this device joined; join again");
  EXPECT_FALSE(VerifyServerKey(old_fingerprint, *fresh, pinned));
}

TEST(Impostor, ManInTheMiddleCannotBringANodeUp) {
  Team team;
  auto alice = MustUp(team.Member("alice", team.Key("alice")));
  std::string pinned = alice->PinnedKey();
  alice->Close();
  ImpostorServer mitm;

  auto options = team.Member("alice");
  options.control_url = "http://" + mitm.address;
  // Without a pin the impostor's key fails the fingerprint before any
  // control connection.
  auto fresh = Up(Limit(), options);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().Text().find("did not match the invite"), std::string::npos);
  EXPECT_EQ(mitm.attempts, 0);

  // With the pin the node goes straight to the handshake, which only the
  // holder of the pinned key's private half can answer.
  options.pinned_key = pinned;
  auto pinned_up = Up(Limit(), options);
  ASSERT_FALSE(pinned_up);
  EXPECT_TRUE(pinned_up.error().Text().starts_with("join tailnet: ")) << pinned_up.error().Text();
  EXPECT_GE(mitm.attempts, 1);
  EXPECT_EQ(mitm.completed, 0);
}

TEST(Impostor, AlteredPeerTrafficIsDropped) {
  struct Case {
    std::string name;
    Forwarder::Tamper tamper;
    bool handshake;  // the change falls in the handshake, before a route is chosen
  } cases[] = {
      {"first handshake message", {Forwarder::Direction::kToTarget, 10}, true},
      {"answer to the handshake", {Forwarder::Direction::kFromTarget, 40}, true},
      {"port request", {Forwarder::Direction::kToTarget, 105}, false},
      {"application data", {Forwarder::Direction::kToTarget, 60000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    auto host = MustUp(team.Host("host", team.Key("owner")));
    auto alice = MustUp(team.Member("alice", team.Key("alice")));
    auto bob_listen = control::FreeLoopbackAddr();
    ASSERT_TRUE(bob_listen);
    Forwarder path(*bob_listen, c.tamper);
    auto bob_options = team.Member("bob", team.Key("bob"));
    bob_options.listen_address = *bob_listen;
    bob_options.advertise = {path.Address()};
    auto bob = MustUp(bob_options);
    EchoServer echo(*bob, 7700);
    // Alice learns of Bob from the next network map; before that her call
    // would fail without trying the path.
    ASSERT_TRUE(Eventually([&] { return alice->PeerOnline(Limit(), bob->IPv4()); }, 30s));

    std::string payload(300 * 1024, 'x');
    auto answer = Call(*alice, bob->IPv4() + ":7700", payload);
    EXPECT_GE(path.Connections(), 1);
    for (const auto& got : echo.Received()) {
      EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << "altered bytes reached the application";
    }
    if (c.handshake) {
      // The altered link never carries anything; the relay does instead.
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(*answer, "alice:" + payload);
      EXPECT_EQ(alice->PathTo(Limit(), bob->IPv4()), "relay");
    } else {
      // The connection chosen is cut: the dial or the exchange fails.
      EXPECT_TRUE(!answer || *answer != "alice:" + payload);
      EXPECT_LE(echo.Received().size(), 1u);
      for (const auto& got : echo.Received()) EXPECT_LT(got.size(), payload.size());
    }
  }
}

}  // namespace
}  // namespace fwk::mesh
