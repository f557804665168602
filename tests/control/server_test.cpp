// The coordination server started for real: its defaults, its database,
// and the administrative operations the team logic uses.
#include <gtest/gtest.h>

#include "control/control.h"
#include "helpers.h"
#include "mesh/node.h"
#include "net/client.h"
#include "proto/keys.h"
#include "team/invite.h"

namespace fwk::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each call to Limit makes a fresh 60-second deadline, so time spent by one admin call is not
// taken from the next.
Context Limit() { return Context::Background().WithTimeout(60s); }

// offline_derp keeps Start from fetching the relay map over the network. A failed start throws
// with the error text, which ends the test with that message.
std::unique_ptr<Control> MustStart(Config cfg) {
  cfg.offline_derp = true;
  auto c = Start(Context::Background(), cfg);
  if (!c) throw std::runtime_error(c.error().Text());
  return std::move(*c);
}

TEST(Start, FillsDefaultsWritesFilesAndServesTheKey) {
  support::TempDir dir;
  // Only data_dir is set, so the listen address, server URL and base domain all come from
  // defaults. The check fixes only the host part of the address.
  auto control = MustStart({.data_dir = dir.path.string()});
  EXPECT_TRUE(control->ListenAddr().starts_with("127.0.0.1:"));
  EXPECT_EQ(control->ServerURL(), "http://" + control->ListenAddr());
  EXPECT_EQ(control->HTTPBase(), control->ServerURL());
  EXPECT_EQ(control->Settings().base_domain, "fwk.internal");
  for (std::string f : {"noise_private.key", "derpmap.yaml", "config.yaml", "policy.hujson"}) {
    EXPECT_EQ(Mode(dir.path / f), 0600u) << f;
  }
  EXPECT_NE(Slurp(dir.path / "config.yaml").find("base_domain: \"fwk.internal\""), std::string::npos);
  // SQLite marks a database in write-ahead-log mode with version 2 at bytes 18 and 19.
  std::string db = Slurp(dir.path / "db.sqlite");
  // A short or empty file would otherwise index past the end of the string.
  ASSERT_GE(db.size(), 20u);
  EXPECT_EQ(db[18], 2);
  EXPECT_EQ(db[19], 2);

  // The key served over HTTP must be the public half of the key file written at start. The proto
  // fingerprint, taken from key text, must match the control fingerprint, taken from key bytes.
  auto key = mesh::FetchServerKey(Limit(), control->HTTPBase());
  ASSERT_TRUE(key) << key.error().Text();
  auto priv = LoadOrCreateNoiseKey(control->Settings().NoiseKeyPath());
  EXPECT_EQ(*key, proto::MachineKeyText(crypto::PublicKeyOf(*priv)));
  EXPECT_EQ(proto::Fingerprint(*key), Fingerprint(crypto::PublicKeyOf(*priv)));
  EXPECT_FALSE(control->Stopped());
}

TEST(Start, SocketPathsOfOneHundredBytesAndLonger) {
  support::TempDir dir;
  std::string base = dir.path.string() + "/";
  for (size_t total : {size_t(100), size_t(160)}) {
    SCOPED_TRACE(total);
    // 17 is the length of "/run/control.sock", so total is the whole socket path length. 100 keeps
    // the socket under run; 160 forces it elsewhere.
    std::string data_dir = base + std::string(total - 17 - base.size(), 'd');
    auto control = MustStart({.data_dir = data_dir});
    // Success shows the admin socket is reachable at whichever path was chosen.
    auto user = control->EnsureUser(Limit(), "someone");  // over the admin socket
    ASSERT_TRUE(user) << user.error().Text();
    bool under_run = std::filesystem::exists(data_dir + "/run/control.sock");
    EXPECT_EQ(under_run, total <= 100);
  }
}

TEST(Start, ReportsAServerThatCannotServe) {
  support::TempDir dir;
  auto busy = MustStart({.data_dir = (dir.path / "one").string()});
  // Listening on the first server's address makes the second one unable to serve. Start must
  // report that exit as an error.
  auto second = Start(Context::Background(), {.data_dir = (dir.path / "two").string(),
                                              .listen_addr = busy->ListenAddr(), .offline_derp = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("the coordination server exited during start-up: "))
      << second.error().Text();
}

TEST(Admin, UsersAndKeys) {
  support::TempDir dir;
  auto control = MustStart({.data_dir = dir.path.string()});
  auto alice = control->EnsureUser(Limit(), "Alice");
  ASSERT_TRUE(alice) << alice.error().Text();
  // Names match without regard to case, and the first spelling is kept: "alice" finds Alice's ID
  // and the stored name stays "Alice".
  auto again = control->EnsureUser(Limit(), "alice");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, alice->id);
  EXPECT_EQ(again->name, "Alice");
  auto bob = control->EnsureUser(Limit(), "bob");
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->id, alice->id);

  // The expiration is bracketed by times taken before and after the call, so it must lie ten
  // minutes after some moment during the call.
  auto before = Now();
  auto key = control->CreatePreAuthKey(Limit(), alice->id, 10min);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->key.starts_with(team::kPreAuthKeyPrefix));
  EXPECT_GT(key->key.size(), 40u);
  EXPECT_GE(key->expiration, before + 10min);
  EXPECT_LE(key->expiration, Now() + 10min);
  EXPECT_NE(control->CreatePreAuthKey(Limit(), alice->id, 10min)->key, key->key);
  // User 9999 was never created, so no key can be made for it.
  EXPECT_FALSE(control->CreatePreAuthKey(Limit(), 9999, 10min));

  // Only a hash of the key is kept: the database never holds the key text.
  control.reset();
  // The Control is destroyed before its database and WAL files are read.
  std::string files = Slurp(dir.path / "db.sqlite") + Slurp(dir.path / "db.sqlite-wal");
  // The prefix is dropped so that only the key's body is searched for.
  std::string body = key->key.substr(team::kPreAuthKeyPrefix.size());
  EXPECT_EQ(files.find(body), std::string::npos);

  // Users outlive a restart.
  control = MustStart({.data_dir = dir.path.string()});
  // A server restarted on the same data dir finds the user again, under a third spelling.
  EXPECT_EQ(control->EnsureUser(Limit(), "ALICE")->id, alice->id);
}

TEST(Admin, DeleteNodeWantsADecimalID) {
  support::TempDir dir;
  auto control = MustStart({.data_dir = dir.path.string()});
  // None of these is a plain decimal that fits: a trailing letter, empty, a sign, a fraction, and
  // a value larger than 64 bits hold.
  for (std::string id : {"12a", "", "-1", "1.5", "99999999999999999999"}) {
    auto s = control->DeleteNode(Limit(), id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "bad node id " + Quote(id));
  }
  // A well-formed ID that names no node gets a different error from a malformed one.
  auto missing = control->DeleteNode(Limit(), "42");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no node 42");
}

TEST(Admin, RemoveUserTakesItsDevicesFirstAndNoOneElses) {
  support::TempDir dir;
  auto control = MustStart({.data_dir = (dir.path / "control").string()});
  std::vector<std::shared_ptr<mesh::Node>> nodes;
  for (std::string who : {"alice", "alice", "bob"}) {
    auto user = control->EnsureUser(Limit(), who);
    auto key = control->CreatePreAuthKey(Limit(), user->id, 10min);
    // Each node gets its own state dir, named from the user plus the count so far, so alice's two
    // nodes do not share state.
    auto n = mesh::Up(Limit(), {.state_dir = (dir.path / (who + std::to_string(nodes.size()))).string(),
                                .hostname = who + "-device",
                                .control_url = control->HTTPBase(),
                                .direct = true,
                                .auth_key = key->key});
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(*n);
  }
  auto listed = control->ListNodes(Limit());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Both of alice's nodes asked for hostname alice-device, so the second one gets a suffix.
  EXPECT_EQ((*listed)[1].name, "alice-device-1");  // names stay unique
  for (const auto& n : *listed) {
    EXPECT_TRUE(n.online);
    EXPECT_TRUE(n.last_seen.has_value());
    ASSERT_EQ(n.ip_addresses.size(), 2u);
    EXPECT_TRUE(n.ip_addresses[0].starts_with("100.64.0."));
    EXPECT_TRUE(n.ip_addresses[1].starts_with("fd7a:115c:a1e0::"));
  }
  // The user name is matched in any case, and the removal takes alice's nodes but leaves bob's.
  // Removing a name that does not exist still succeeds.
  ASSERT_TRUE(control->RemoveUser(Limit(), "ALICE"));
  listed = control->ListNodes(Limit());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].user, "bob");
  auto fresh = control->EnsureUser(Limit(), "alice");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(control->RemoveUser(Limit(), "nobody"));

  // Addresses are not handed out twice, even after a removal.
  auto key = control->CreatePreAuthKey(Limit(), fresh->id, 10min);
  auto n = mesh::Up(Limit(), {.state_dir = (dir.path / "late").string(), .hostname = "late",
                              .control_url = control->HTTPBase(), .direct = true, .auth_key = key->key});
  ASSERT_TRUE(n) << n.error().Text();
  // Three addresses were handed out before the removal freed two of them. The next node still gets
  // .4.
  EXPECT_EQ((*n)->IPv4(), "100.64.0.4");
}

}  // namespace
}  // namespace fwk::control
