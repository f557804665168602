// The files the coordination server is given: identity key, relay map,
// configuration and policy, and where its socket goes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "control/config.h"
#include "control/control.h"
#include "control/store.h"
#include "helpers.h"
#include "net/server.h"
#include "proto/keys.h"
#include "support/stderr.h"

namespace fwk::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(NoiseKey, CreatedOnceThenLoaded) {
  support::TempDir dir;
  auto path = (dir.path / "control" / "noise_private.key").string();
  support::CaptureStderr log;
  auto made = LoadOrCreateNoiseKey(path);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(log.Stop(), "control: created a new team identity at " + path + "\n");
  std::string text = Slurp(path);
  EXPECT_EQ(text, proto::PrivateKeyText(*made));  // no line end
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.path / "control"), 0700u);
  EXPECT_EQ(*LoadOrCreateNoiseKey(path), *made);

  // Edited by hand with a line end: still the same key.
  ASSERT_TRUE(WriteFileAtomic(path, text + "\n"));
  EXPECT_EQ(*LoadOrCreateNoiseKey(path), *made);
}

TEST(NoiseKey, UnparsableFileIsAnErrorAndStays) {
  support::TempDir dir;
  auto path = (dir.path / "noise_private.key").string();
  for (std::string bad : {std::string("garbage"), std::string("privkey:1234"), "mkey:" + std::string(64, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(WriteFileAtomic(path, bad));
    auto key = LoadOrCreateNoiseKey(path);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Text().starts_with("parse " + path + ": ")) << key.error().Text();
    EXPECT_EQ(Slurp(path), bad);
  }
}

TEST(Fingerprint, IsTheFirstHalfOfTheKeyTextsHash) {
  crypto::PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  // sha256("mkey:000102…1f") computed independently with sha256sum.
  EXPECT_EQ(Fingerprint(key), "33e4b78fa7339cb626dff2b52fe3e069");
  EXPECT_EQ(Fingerprint(key).size(), 32u);
}

TEST(SocketPath, StaysUnderRunUpToOneHundredBytes) {
  support::TempDir dir;
  std::string base = dir.path.string() + "/";
  // "<data dir>/run/control.sock" is the data dir plus 17 bytes.
  for (size_t total : {size_t(60), size_t(100), size_t(101), size_t(150)}) {
    SCOPED_TRACE(total);
    std::string data_dir = base + std::string(total - 17 - base.size(), 'd');
    auto path = socketPath(data_dir);
    ASSERT_TRUE(path) << path.error().Text();
    if (total <= 100) {
      EXPECT_EQ(*path, data_dir + "/run/control.sock");
      EXPECT_EQ(path->size(), total);
      EXPECT_EQ(Mode(data_dir + "/run"), 0700u);
    } else {
      auto parent = std::filesystem::path(*path).parent_path();
      EXPECT_TRUE(parent.string().starts_with("/tmp/fwk-hs-")) << *path;
      EXPECT_EQ(std::filesystem::path(*path).filename(), "hs.sock");
      EXPECT_EQ(Mode(parent), 0700u);
      std::filesystem::remove_all(parent);
    }
  }
}

TEST(Policy, Parses) {
  using proto::PortRange;
  struct Case {
    std::string name, text;
    std::vector<PortRange> want;
    std::string error;
  } cases[] = {
      {"generated", DefaultPolicyText(), {{7700, 7700}}, ""},
      {"list and range",
       R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["autogroup:member:80,443,7000-7010"]}]})",
       {{80, 80}, {443, 443}, {7000, 7010}},
       ""},
      {"any port", R"({"acls": [{"action": "accept", "src": ["autogroup:member"], "dst": ["*:*"]}]})", {{0, 65535}}, ""},
      {"comment markers inside strings", "/* a */ {\"acls\": [], \"note\": \"http://x /* y */\",} // z", {}, ""},
      {"no acls", "{}", {}, "policy: want an object"},
      {"other source", R"({"acls": [{"action": "accept", "src": ["group:eng"], "dst": ["*:1"]}]})", {}, "policy: unsupported source"},
      {"tagged destination", R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["tag:x:1"]}]})", {}, "policy: unsupported destination"},
      {"bad port", R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:70000"]}]})", {}, "policy: destination"},
      {"deny", R"({"acls": [{"action": "drop", "src": ["*"], "dst": ["*:1"]}]})", {}, "policy: every rule"},
      {"unterminated comment", "{} /*", {}, "policy: unterminated comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePolicy(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->member_ports, c.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Text().starts_with(c.error)) << p.error().Text();
    }
  }
}

// The map the relay service publishes, as the tests serve it.
constexpr std::string_view kServedMap =
    R"({"Regions": {"7": {"RegionID": 7, "RegionCode": "x", "RegionName": "Served", "Latitude": 1.5, "Longitude": -2,
         "Nodes": [{"Name": "7a", "RegionID": 7, "HostName": "relay.example", "IPv4": "192.0.2.1", "IPv6": "", "CanPort80": true}]}}})";

struct MapServer {
  explicit MapServer(int status, std::string body)
      : server([status, body](net::Request&, net::ResponseWriter& w) { w.Send(status, body, "application/json"); }) {
    url = "http://" + server.ListenTcp("127.0.0.1:0").value_or("") + "/derpmap/default";
  }
  net::Server server;
  std::string url;
};

TEST(RelayMap, EnsureFetchesOrKeepsOrFallsBack) {
  auto builtin = parseDERPMap(BuiltinDERPMap());
  ASSERT_TRUE(builtin);
  auto served = parseDERPMap(kServedMap);
  ASSERT_TRUE(served);
  MapServer good(200, std::string(kServedMap));
  MapServer empty(200, R"({"Regions": {}})");
  MapServer failing(500, "");
  std::string unreachable = "http://127.0.0.1:1/derpmap/default";
  const std::string kExisting = "regions: {}\n# kept\n";

  struct Case {
    std::string name;
    bool offline;
    std::string url;
    bool existing;
    std::optional<DERPMap> want;  // none: the existing file, untouched
    std::string log;
  } cases[] = {
      {"offline, no file", true, unreachable, false, *builtin, ""},
      {"offline, a file", true, good.url, true, std::nullopt, ""},
      {"fetched", false, good.url, true, *served, ""},
      {"no regions, a file", false, empty.url, true, std::nullopt, ""},
      {"no regions, no file", false, empty.url, false, *builtin,
       "relays: couldn't fetch the relay map (relay map has no regions); using the built-in copy\n"},
      {"HTTP error, no file", false, failing.url, false, *builtin,
       "relays: couldn't fetch the relay map (HTTP 500); using the built-in copy\n"},
      {"unreachable, no file", false, unreachable, false, *builtin, "relays: couldn't fetch the relay map ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    auto path = (dir.path / "control" / "derpmap.yaml").string();
    if (c.existing) {
      ASSERT_TRUE(MakeDirs(dir.path / "control"));
      ASSERT_TRUE(WriteFileAtomic(path, kExisting));
    }
    support::CaptureStderr log;
    auto s = EnsureDERPMap(Context::Background().WithTimeout(20s), path, c.offline, c.url);
    std::string logged = log.Stop();
    ASSERT_TRUE(s) << s.error().Text();
    if (c.want) {
      auto written = readDERPMap(path);
      ASSERT_TRUE(written) << written.error().Text();
      EXPECT_EQ(*written, *c.want);
      EXPECT_EQ(Mode(path), 0600u);
    } else {
      EXPECT_EQ(Slurp(path), kExisting);
    }
    if (c.log.empty()) EXPECT_EQ(logged, "");
    else EXPECT_TRUE(logged.starts_with(c.log)) << logged;
  }
}

TEST(RelayMap, YamlKeepsEveryFieldUnderLowerCaseNames) {
  support::TempDir dir;
  auto path = (dir.path / "derpmap.yaml").string();
  ASSERT_TRUE(writeDERPMap(path, *parseDERPMap(kServedMap)));
  std::string text = Slurp(path);
  for (std::string key : {"regions:", "regionid: 7", "regioncode: \"x\"", "regionname: \"Served\"", "latitude: 1.5",
                          "longitude: -2", "nodes:", "name: \"7a\"", "hostname: \"relay.example\"", "ipv4: \"192.0.2.1\"",
                          "ipv6: \"\"", "canport80: true"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
}

TEST(RelayMap, TheHostsRelayIsARegionWhereNodesMeet) {
  support::TempDir dir;
  auto path = (dir.path / "region.yaml").string();
  struct Case {
    std::string relay;
    std::string url;  // "" when refused
  };
  for (const auto& c : std::vector<Case>{{"https://relay.example", "https://relay.example"},
                                         {"https://relay.example:8443/", "https://relay.example:8443"},
                                         {"https://relay.example:443", "https://relay.example"},
                                         {"http://relay.example", ""},
                                         {"off", ""}}) {
    SCOPED_TRACE(c.relay);
    auto map = relayRegionMap(c.relay);
    ASSERT_EQ(bool(map), !c.url.empty());
    if (!map) continue;
    // Through the file the server reads, port and all.
    ASSERT_TRUE(writeDERPMap(path, *map));
    auto read = readDERPMap(path);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(MeetingRegions(*read), (std::vector<proto::Region>{{kRelayRegionID, "relay", c.url}}));
  }
  // The built-in map's only relay is the team server's own: no region.
  EXPECT_TRUE(MeetingRegions(*parseDERPMap(BuiltinDERPMap())).empty());
  // A file from before ports were written still reads.
  std::string old = Slurp(path);
  size_t at = old.find("derpport");
  ASSERT_NE(at, std::string::npos);
  old.erase(at, old.find('\n', at) - at + 1);
  ASSERT_TRUE(WriteFileAtomic(path, old));
  auto read = readDERPMap(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(MeetingRegions(*read).at(0).url, "https://relay.example");
}

TEST(Config, GeneratedFileHoldsEverySettingAndValidates) {
  support::TempDir dir;
  std::string d = dir.path.string();
  ASSERT_TRUE(LoadOrCreateNoiseKey(d + "/noise_private.key"));
  ASSERT_TRUE(EnsureDERPMap(Context::Background(), d + "/derpmap.yaml", true));
  ConfigFiles files{.data_dir = d,
                    .server_url = "https://0123.relay.example",
                    .listen_addr = "127.0.0.1:4242",
                    .base_domain = "fwk.internal",
                    .noise_key_path = d + "/noise_private.key",
                    .derp_map_path = d + "/derpmap.yaml",
                    .db_path = d + "/db.sqlite",
                    .socket_path = d + "/run/control.sock",
                    .policy_path = d + "/policy.hujson",
                    .config_path = d + "/config.yaml"};
  ASSERT_TRUE(generateConfig(files));
  std::string text = Slurp(files.config_path);
  EXPECT_TRUE(text.starts_with("# GENERATED by fwkd on every start. Do not edit.\n")) << text;
  EXPECT_EQ(Mode(files.config_path), 0600u);
  EXPECT_EQ(Mode(files.policy_path), 0600u);
  // Top-level settings in the order of the table.
  std::vector<std::string> order;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#' && line[0] != '-') order.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"server_url", "listen_addr", "metrics_listen_addr", "grpc_listen_addr",
                                             "grpc_allow_insecure", "noise", "prefixes", "derp", "disable_check_updates",
                                             "node", "database", "dns", "log", "unix_socket", "unix_socket_permission",
                                             "policy", "logtail", "taildrop"}));
  EXPECT_NE(text.find("server_url: \"https://0123.relay.example\""), std::string::npos);
  EXPECT_NE(text.find("unix_socket_permission: \"0700\""), std::string::npos);

  auto loaded = LoadConfig(files.config_path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto valid = Validate(*loaded);
  ASSERT_TRUE(valid) << valid.error().Text();
  EXPECT_EQ(valid->listen_addr, "127.0.0.1:4242");
  EXPECT_EQ(valid->v4.bits, 10);
  EXPECT_EQ(valid->derp_update_frequency, 24h);
  EXPECT_EQ(valid->ephemeral_inactivity_timeout, 30min);
  EXPECT_EQ(valid->node_expiry, 0s);
  EXPECT_EQ(valid->unix_socket_mode, 0700u);
  EXPECT_EQ(valid->policy.member_ports, (std::vector<proto::PortRange>{{7700, 7700}}));
  EXPECT_EQ(valid->derp_map.regions.size(), 1u);

  // The server really reads what the file says.
  struct Case {
    std::string name;
    std::function<void(FileConfig&)> change;
    std::string error;
  } cases[] = {
      {"allocation", [](FileConfig& f) { f.allocation = "random"; }, "prefixes.allocation"},
      {"v4 prefix", [](FileConfig& f) { f.prefix_v4 = "100.64.0.1/10"; }, "prefixes.v4"},
      {"database", [](FileConfig& f) { f.database_type = "postgres"; }, "database.type"},
      {"listen", [](FileConfig& f) { f.listen_addr = "localhost:80"; }, "listen_addr"},
      {"domain", [](FileConfig& f) { f.base_domain = "Bad_Domain"; }, "dns.base_domain"},
      {"key file", [&](FileConfig& f) { f.noise_private_key_path = d + "/missing.key"; }, "noise.private_key_path"},
      {"relay map", [&](FileConfig& f) { f.derp_paths = {d + "/config.yaml"}; }, "derp.paths"},
      {"permission", [](FileConfig& f) { f.unix_socket_permission = "rwx"; }, "unix_socket_permission"},
      {"duration", [](FileConfig& f) { f.derp_update_frequency = "daily"; }, "derp.update_frequency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileConfig f = *loaded;
    c.change(f);
    auto v = Validate(f);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with(c.error)) << v.error().Text();
  }
  ASSERT_TRUE(WriteFileAtomic(files.config_path, "server_url: \"x\"\n"));
  auto partial = LoadConfig(files.config_path);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().Text().find("listen_addr"), std::string::npos) << partial.error().Text();
}

TEST(Database, EveryFileIsOwnerOnlyFromTheStart) {
  support::TempDir dir;
  // What a group-readable database of an earlier run left behind.
  for (std::string name : {"old.sqlite", "old.sqlite-wal"}) {
    ASSERT_TRUE(WriteFileAtomic(dir.path / name, ""));
    std::filesystem::permissions(dir.path / name, std::filesystem::perms(0644));
  }
  mode_t mask = ::umask(022);
  auto v4 = ParsePrefix4("100.64.0.0/10");
  auto v6 = ParsePrefix6("fd7a:115c:a1e0::/48");
  ASSERT_TRUE(v4 && v6);
  for (std::string name : {"db.sqlite", "old.sqlite"}) {
    SCOPED_TRACE(name);
    std::string p = (dir.path / name).string();
    auto store = Store::Open(p, true, *v4, *v6);
    ASSERT_TRUE(store) << store.error().Text();
    // A write while open: the -wal and -shm files exist now.
    ASSERT_TRUE((*store)->CreateUser("ana"));
    for (std::string suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(p + suffix)) << suffix;
      EXPECT_EQ(Mode(p + suffix), 0600u) << suffix;
    }
  }
  ::umask(mask);
}

}  // namespace
}  // namespace fwk::control
