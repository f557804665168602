// The team network through the relay: a host's coordination server behind
// its relay client, a member's node joining through the relay's public URL
// with the key-pinning shim in front, and relays that cannot be trusted.
#include <gtest/gtest.h>

#include <mutex>

#include "control/keyfile.h"
#include "helpers.h"
#include "mesh/harness.h"
#include "net/router.h"
#include "net/server.h"
#include "proto/keys.h"

namespace fwk::relayd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Everything the relay carried for a team, both ways.
struct Recorder {
  std::mutex mu;
  std::string bytes;
  relayd::Tap Hook() {
    return [this](const std::string&, bool, std::string_view frame) {
      std::lock_guard lock(mu);
      bytes.append(frame);
    };
  }
  bool Saw(std::string_view needle) {
    std::lock_guard lock(mu);
    return bytes.find(needle) != std::string::npos;
  }
};

mesh::HttpSettings MemberHttp(const std::string& relay_address) {
  auto o = MemberOptions(relay_address);
  return {.resolve = o.resolve, .extra_ca_file = o.extra_ca_file};
}

TEST(Overlay, MemberJoinsThroughTheRelayWhichSeesOnlyCiphertext) {
  mesh::testing::Team team;
  Recorder recorder;
  Config cfg = TestConfig();
  cfg.tap = recorder.Hook();
  LocalRelay relay(cfg);
  ASSERT_FALSE(relay.address.empty());

  auto noise = control::LoadOrCreateNoiseKey((team.dir.path / "control/noise_private.key").string());
  ASSERT_TRUE(noise);
  auto host = relay::Client::New("https://relay.test", team.control->ListenAddr(), *noise, HostOptions(relay.address));
  ASSERT_TRUE(host) << host.error().Text();
  Context run = Context::Background().WithCancel();
  std::jthread runner([&] { (*host)->Run(run); });
  std::string public_url = (*host)->PublicURL();
  EXPECT_EQ(public_url, "https://" + team.fingerprint + ".relay.test");

  // The host's reachability probe: the server's key through the relay.
  std::string want_key = proto::MachineKeyText(crypto::PublicKeyOf(*noise));
  Result<std::string> key = Fail("not tried");
  support::Eventually(
      [&] { return bool(key = mesh::FetchServerKey(mesh::testing::Limit(5s), public_url, MemberHttp(relay.address))); },
      30s);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, want_key);

  std::string auth_key = team.Key("ana");
  mesh::UpOptions opts = team.Member("ana-laptop", auth_key);
  opts.control_url = public_url;
  opts.http = MemberHttp(relay.address);
  auto node = mesh::Up(mesh::testing::Limit(90s), opts);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_FALSE((*node)->IPv4().empty());
  EXPECT_EQ((*node)->PinnedKey(), want_key);

  EXPECT_TRUE(recorder.Saw("/key"));  // the relay did carry the join
  EXPECT_FALSE(recorder.Saw(auth_key));
  EXPECT_FALSE(recorder.Saw(auth_key.substr(11)));
  EXPECT_FALSE(recorder.Saw("nodekey:"));
  EXPECT_FALSE(recorder.Saw("ana-laptop"));
  (*node)->Close();
  run.Cancel();
}

TEST(Overlay, RelayAnsweringWithItsOwnKeyCannotBringAMemberUp) {
  mesh::testing::Team team;
  // A relay that keeps the team's path but hands out a key of its own.
  std::string impostor = proto::MachineKeyText(crypto::GenerateKeyPair().public_key);
  std::atomic<int> registrations = 0;
  net::Router router;
  router.Handle("GET", "/key", [&](net::Request&, net::ResponseWriter& w) {
    w.Send(200, json::Encode(json::Value{{"publicKey", impostor}}), "application/json");
  });
  router.Handle("", "/{rest...}", [&](net::Request&, net::ResponseWriter& w) {
    ++registrations;
    w.Send(502, "no");
  });
  net::Server server([&](net::Request& req, net::ResponseWriter& w) { router(req, w); });
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);

  mesh::UpOptions opts = team.Member("bo-laptop", team.Key("bo"));
  opts.control_url = "http://" + *address;
  auto node = mesh::Up(mesh::testing::Limit(30s), opts);
  ASSERT_FALSE(node);
  EXPECT_NE(node.error().Text().find("the team server's identity did not match the invite"), std::string::npos)
      << node.error().Text();
  EXPECT_EQ(registrations, 0);
  server.Stop();
}

}  // namespace
}  // namespace fwk::relayd
