/*
 * Writes the coordination server's settings as a YAML file, then reads that file back into a
 * checked ServerConfig. generateConfig writes the default policy and a config.yaml built from
 * ConfigFiles. LoadConfig reads every setting by its dotted path into a FileConfig and fails when
 * any one is missing or has the wrong type. Validate then parses durations, address prefixes, the
 * noise key, the relay maps and the policy, and rejects settings this server does not implement.
 * Start in control.cpp calls them in that order: write, load, validate.
 */
#include "control/config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "control/keyfile.h"
#include "net/url.h"

namespace fwk::control {

namespace {

// Dotted names address nested maps: "database.sqlite.path".
YAML::Node At(const YAML::Node& root, std::string_view dotted) {
  // yaml-cpp's Node assignment rebinds the underlying shared node, so walking with n = n[key]
  // directly on root would overwrite root's contents. The clone keeps root intact across the many
  // Read calls on it.
  YAML::Node n = YAML::Clone(root);
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string key(dotted.substr(0, dot));
    // Each part must name a key of a map. For example, "database.sqlite.path" fails at "sqlite"
    // when database has no such key. The message names only that key; Read adds the full dotted
    // path in front.
    if (!n.IsMap() || !n[key]) throw YAML::Exception(YAML::Mark::null_mark(), "missing setting " + key);
    n = n[key];
    // After the last part, dot is npos and dotted becomes empty, which ends the loop. An empty
    // dotted name returns the whole clone.
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return n;
}

template <class T>
T Read(const YAML::Node& root, const char* dotted) {
  try {
    // A missing key, or a value that as<T> cannot convert, is rethrown with the dotted path in
    // front, e.g. "node.expiry: missing setting expiry".
    return At(root, dotted).as<T>();
  } catch (const YAML::Exception& e) {
    throw YAML::Exception(YAML::Mark::null_mark(), std::string(dotted) + ": " + e.msg);
  }
}

// Checks one DNS label: 1 to 63 characters, only lowercase letters, digits and hyphens, with no
// hyphen at either end. Uppercase letters fail.
bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The whole name may be at most 253 bytes, and every dot-separated part must be a valid label.
// "a..b" and ".x" fail on the empty label. A single trailing dot, as in "fwk.internal.", passes,
// because the loop ends once nothing follows the dot.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  while (!d.empty()) {
    size_t dot = d.find('.');
    if (!ValidLabel(d.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    d.remove_prefix(dot + 1);
  }
  return true;
}

// The host part must be a literal IPv4 or IPv6 address, so "localhost:8080" is rejected even
// though it would resolve.
bool NumericAddress(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return false;
  uint8_t buf[16];
  return ::inet_pton(AF_INET, split->first.c_str(), buf) == 1 || ::inet_pton(AF_INET6, split->first.c_str(), buf) == 1;
}

}  // namespace

// Writes the policy file first, then config.yaml. The values written are ones Validate accepts: no
// metrics listener, the relay server disabled, no relay URLs, "sequential" allocation, sqlite and
// a file policy. Paths and URLs are written double-quoted so they stay strings.
Status generateConfig(const ConfigFiles& f) {
  if (auto s = MakeDirs(f.data_dir); !s) return s;
  if (auto s = WriteFileAtomic(f.policy_path, DefaultPolicyText()); !s) return s;
  YAML::Emitter out;
  auto quoted = [&](const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  auto empty_list = [&](const char* key) { out << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq; };
  out << YAML::BeginMap;
  quoted("server_url", f.server_url);
  quoted("listen_addr", f.listen_addr);
  // Validate accepts only an empty metrics address.
  quoted("metrics_listen_addr", "");
  quoted("grpc_listen_addr", "127.0.0.1:0");
  out << YAML::Key << "grpc_allow_insecure" << YAML::Value << false;
  out << YAML::Key << "noise" << YAML::Value << YAML::BeginMap;
  quoted("private_key_path", f.noise_key_path);
  out << YAML::EndMap;
  out << YAML::Key << "prefixes" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "v4" << YAML::Value << "100.64.0.0/10";
  out << YAML::Key << "v6" << YAML::Value << "fd7a:115c:a1e0::/48";
  out << YAML::Key << "allocation" << YAML::Value << "sequential";
  out << YAML::EndMap;
  out << YAML::Key << "derp" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap << YAML::Key << "enabled" << YAML::Value << false
      << YAML::EndMap;
  // Validate rejects any URL here, so relay maps come only from the file paths that follow.
  empty_list("urls");
  out << YAML::Key << "paths" << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted << f.derp_map_path;
  // The region map comes after the public map. Validate merges regions in this order, so a region
  // id in region.yaml replaces the same id from derpmap.yaml.
  if (!f.region_map_path.empty()) out << YAML::DoubleQuoted << f.region_map_path;
  out << YAML::EndSeq;
  out << YAML::Key << "auto_update_enabled" << YAML::Value << true;
  out << YAML::Key << "update_frequency" << YAML::Value << "24h";
  out << YAML::EndMap;
  out << YAML::Key << "disable_check_updates" << YAML::Value << true;
  out << YAML::Key << "node" << YAML::Value << YAML::BeginMap;
  // Read back as the string "0", which ParseDuration turns into zero seconds.
  out << YAML::Key << "expiry" << YAML::Value << 0;
  out << YAML::Key << "ephemeral" << YAML::Value << YAML::BeginMap << YAML::Key << "inactivity_timeout" << YAML::Value
      << "30m" << YAML::EndMap;
  out << YAML::EndMap;
  out << YAML::Key << "database" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "type" << YAML::Value << "sqlite";
  out << YAML::Key << "sqlite" << YAML::Value << YAML::BeginMap;
  quoted("path", f.db_path);
  out << YAML::Key << "write_ahead_log" << YAML::Value << true;
  out << YAML::EndMap << YAML::EndMap;
  out << YAML::Key << "dns" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "magic_dns" << YAML::Value << true;
  quoted("base_domain", f.base_domain);
  out << YAML::Key << "override_local_dns" << YAML::Value << false;
  out << YAML::Key << "nameservers" << YAML::Value << YAML::BeginMap;
  empty_list("global");
  out << YAML::EndMap << YAML::EndMap;
  out << YAML::Key << "log" << YAML::Value << YAML::BeginMap << YAML::Key << "level" << YAML::Value << "warn"
      << YAML::EndMap;
  quoted("unix_socket", f.socket_path);
  // Validate parses this in base 8: "0700" is 448, owner-only.
  quoted("unix_socket_permission", "0700");
  out << YAML::Key << "policy" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "mode" << YAML::Value << "file";
  quoted("path", f.policy_path);
  out << YAML::EndMap;
  out << YAML::Key << "logtail" << YAML::Value << YAML::BeginMap << YAML::Key << "enabled" << YAML::Value << false
      << YAML::EndMap;
  out << YAML::Key << "taildrop" << YAML::Value << YAML::BeginMap << YAML::Key << "enabled" << YAML::Value << false
      << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter records misuse, such as unbalanced maps, as a state rather than throwing. It is
  // checked here, before anything is written to config_path.
  if (!out.good()) return Fail(out.GetLastError());
  return WriteFileAtomic(f.config_path, std::string(kConfigHeader) + "\n" + out.c_str() + "\n");
}

// Every setting is required, even those that Validate then requires to be empty or absent. Any
// YAML error, including an unreadable file from LoadFile, is caught and returned as a failure,
// with the dotted path first when Read raised it.
Result<FileConfig> LoadConfig(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root.IsMap()) return Fail("want a map of settings");
    FileConfig c;
    c.server_url = Read<std::string>(root, "server_url");
    c.listen_addr = Read<std::string>(root, "listen_addr");
    c.metrics_listen_addr = Read<std::string>(root, "metrics_listen_addr");
    c.grpc_listen_addr = Read<std::string>(root, "grpc_listen_addr");
    c.grpc_allow_insecure = Read<bool>(root, "grpc_allow_insecure");
    c.noise_private_key_path = Read<std::string>(root, "noise.private_key_path");
    c.prefix_v4 = Read<std::string>(root, "prefixes.v4");
    c.prefix_v6 = Read<std::string>(root, "prefixes.v6");
    c.allocation = Read<std::string>(root, "prefixes.allocation");
    c.derp_server_enabled = Read<bool>(root, "derp.server.enabled");
    c.derp_urls = Read<std::vector<std::string>>(root, "derp.urls");
    c.derp_paths = Read<std::vector<std::string>>(root, "derp.paths");
    c.derp_auto_update = Read<bool>(root, "derp.auto_update_enabled");
    c.derp_update_frequency = Read<std::string>(root, "derp.update_frequency");
    c.disable_check_updates = Read<bool>(root, "disable_check_updates");
    c.node_expiry = Read<std::string>(root, "node.expiry");
    c.ephemeral_inactivity_timeout = Read<std::string>(root, "node.ephemeral.inactivity_timeout");
    c.database_type = Read<std::string>(root, "database.type");
    c.sqlite_path = Read<std::string>(root, "database.sqlite.path");
    c.sqlite_wal = Read<bool>(root, "database.sqlite.write_ahead_log");
    c.magic_dns = Read<bool>(root, "dns.magic_dns");
    c.base_domain = Read<std::string>(root, "dns.base_domain");
    c.override_local_dns = Read<bool>(root, "dns.override_local_dns");
    c.nameservers = Read<std::vector<std::string>>(root, "dns.nameservers.global");
    c.log_level = Read<std::string>(root, "log.level");
    c.unix_socket = Read<std::string>(root, "unix_socket");
    c.unix_socket_permission = Read<std::string>(root, "unix_socket_permission");
    c.policy_mode = Read<std::string>(root, "policy.mode");
    c.policy_path = Read<std::string>(root, "policy.path");
    c.logtail = Read<bool>(root, "logtail.enabled");
    c.taildrop = Read<bool>(root, "taildrop.enabled");
    return c;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Parses a sequence of number-and-unit pairs with units h, m and s, and sums them. "1h30m" gives
// 3600+1800 = 5400 seconds. A bare "0" is allowed alone, but "5" fails because no unit follows.
// "10ms" gives 600 for "10m", then fails on the leftover "s". "-1h" fails on n < 0.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::seconds(0);
  if (text.empty()) return Fail("empty duration");
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end == rest.data() + rest.size() || n < 0) return Fail("bad duration " + Quote(text));
    // The check above ensures a character follows the number, so end can be read.
    char unit = *end;
    rest.remove_prefix(size_t(end - rest.data()) + 1);
    switch (unit) {
      case 'h': total += n * 3600; break;
      case 'm': total += n * 60; break;
      case 's': total += n; break;
      default: return Fail("bad duration " + Quote(text));
    }
  }
  return std::chrono::seconds(total);
}

Result<Prefix4> ParsePrefix4(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail("bad IPv4 prefix " + Quote(text));
  in_addr a{};
  int bits = 0;
  auto [end, ec] = std::from_chars(text.data() + slash + 1, text.data() + text.size(), bits);
  if (::inet_pton(AF_INET, std::string(text.substr(0, slash)).c_str(), &a) != 1 || ec != std::errc() ||
      end != text.data() + text.size() || bits < 8 || bits > 30) {
    return Fail("bad IPv4 prefix " + Quote(text));
  }
  uint32_t base = ntohl(a.s_addr);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  if ((base & ~mask) != 0) return Fail("IPv4 prefix " + Quote(text) + " has host bits set");
  return Prefix4{base, bits};
}

// Accepts prefix lengths 16 to 120. Every bit after the prefix is checked in network byte order:
// bit i lies in byte i/8 under mask 0x80 >> (i%8). For fd7a:115c:a1e0::/48, bits 48 to 127 are all
// zero.
Result<Prefix6> ParsePrefix6(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail("bad IPv6 prefix " + Quote(text));
  Prefix6 p;
  auto [end, ec] = std::from_chars(text.data() + slash + 1, text.data() + text.size(), p.bits);
  if (::inet_pton(AF_INET6, std::string(text.substr(0, slash)).c_str(), p.base.data()) != 1 || ec != std::errc() ||
      end != text.data() + text.size() || p.bits < 16 || p.bits > 120) {
    return Fail("bad IPv6 prefix " + Quote(text));
  }
  for (int i = p.bits; i < 128; ++i) {
    if (p.base[size_t(i / 8)] & (0x80 >> (i % 8))) return Fail("IPv6 prefix " + Quote(text) + " has host bits set");
  }
  return p;
}

// Checks settings in a fixed order and returns the first failure. It also reads the noise key, the
// relay maps and the policy from disk, so the result depends on those files at the time of the
// call.
Result<ServerConfig> Validate(const FileConfig& f) {
  ServerConfig c;
  auto url = net::ParseUrl(f.server_url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return Fail("server_url: want an http or https URL");
  c.server_url = f.server_url;
  if (!NumericAddress(f.listen_addr)) return Fail("listen_addr: want a numeric ip:port");
  c.listen_addr = f.listen_addr;
  if (!f.metrics_listen_addr.empty()) return Fail("metrics_listen_addr: this server has no metrics listener");
  // The gRPC address may be empty; when set, it must be a numeric ip:port.
  if (!f.grpc_listen_addr.empty() && !NumericAddress(f.grpc_listen_addr)) return Fail("grpc_listen_addr: want ip:port");
  auto key_text = ReadFile(f.noise_private_key_path);
  if (!key_text) return Fail(Wrap("noise.private_key_path", key_text.error()));
  auto key = ParseNoiseKeyText(*key_text);
  if (!key) return Fail(Wrap("noise.private_key_path: parse " + f.noise_private_key_path, key.error()));
  c.noise_key = *key;
  auto v4 = ParsePrefix4(f.prefix_v4);
  if (!v4) return Fail(Wrap("prefixes.v4", v4.error()));
  auto v6 = ParsePrefix6(f.prefix_v6);
  if (!v6) return Fail(Wrap("prefixes.v6", v6.error()));
  c.v4 = *v4;
  c.v6 = *v6;
  if (f.allocation != "sequential") return Fail("prefixes.allocation: only \"sequential\" is supported");
  if (f.derp_server_enabled) return Fail("derp.server.enabled: this server runs no relay server of its own");
  if (!f.derp_urls.empty()) return Fail("derp.urls: relay maps come from derp.paths only");
  if (f.derp_paths.empty()) return Fail("derp.paths: want at least one relay map file");
  c.derp_paths = f.derp_paths;
  for (const auto& p : f.derp_paths) {
    auto map = readDERPMap(p);
    if (!map) return Fail(Wrap("derp.paths", map.error()));
    // Regions are merged by id across files in order. A later file's region replaces an earlier
    // one with the same id.
    for (auto& [id, region] : map->regions) c.derp_map.regions[id] = std::move(region);
  }
  c.derp_auto_update = f.derp_auto_update;
  auto freq = ParseDuration(f.derp_update_frequency);
  if (!freq) return Fail(Wrap("derp.update_frequency", freq.error()));
  // A zero frequency is allowed only when auto-update is off; "0" parses to zero.
  if (c.derp_auto_update && freq->count() <= 0) return Fail("derp.update_frequency: must be positive");
  c.derp_update_frequency = *freq;
  auto expiry = ParseDuration(f.node_expiry);
  if (!expiry) return Fail(Wrap("node.expiry", expiry.error()));
  c.node_expiry = *expiry;
  auto inactivity = ParseDuration(f.ephemeral_inactivity_timeout);
  if (!inactivity) return Fail(Wrap("node.ephemeral.inactivity_timeout", inactivity.error()));
  c.ephemeral_inactivity_timeout = *inactivity;
  if (f.database_type != "sqlite") return Fail("database.type: only \"sqlite\" is supported");
  if (f.sqlite_path.empty()) return Fail("database.sqlite.path: missing");
  c.db_path = f.sqlite_path;
  c.wal = f.sqlite_wal;
  c.magic_dns = f.magic_dns;
  if (!ValidDomain(f.base_domain)) return Fail("dns.base_domain: " + Quote(f.base_domain) + " is not a DNS name");
  c.base_domain = f.base_domain;
  // Overriding local DNS needs at least one nameserver. Each nameserver must be a bare IP address,
  // without a port.
  if (f.override_local_dns && f.nameservers.empty()) return Fail("dns.override_local_dns: needs dns.nameservers.global");
  for (const auto& ns : f.nameservers) {
    uint8_t buf[16];
    if (::inet_pton(AF_INET, ns.c_str(), buf) != 1 && ::inet_pton(AF_INET6, ns.c_str(), buf) != 1) {
      return Fail("dns.nameservers.global: " + Quote(ns) + " is not an IP address");
    }
  }
  // The level is kept as an index: debug 0, info 1, warn 2, error 3. The generated "warn" gives 2.
  static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
  c.log_level = -1;
  for (int i = 0; i < 4; ++i) {
    if (f.log_level == kLevels[i]) c.log_level = i;
  }
  if (c.log_level < 0) return Fail("log.level: want debug, info, warn or error");
  if (f.unix_socket.empty()) return Fail("unix_socket: missing");
  c.unix_socket = f.unix_socket;
  unsigned mode = 0;
  // Parses in base 8. "0800" stops at the 8 and fails the end check. "1777" parses to 1023, which
  // is above 0777, so it is rejected. A leading minus never parses into an unsigned value.
  auto [end, ec] = std::from_chars(f.unix_socket_permission.data(),
                                   f.unix_socket_permission.data() + f.unix_socket_permission.size(), mode, 8);
  if (ec != std::errc() || end != f.unix_socket_permission.data() + f.unix_socket_permission.size() || mode > 0777) {
    return Fail("unix_socket_permission: want an octal mode such as \"0700\"");
  }
  c.unix_socket_mode = mode;
  if (f.policy_mode != "file") return Fail("policy.mode: only \"file\" is supported");
  // The policy is parsed here, so a bad policy file stops the start.
  auto policy_text = ReadFile(f.policy_path);
  if (!policy_text) return Fail(Wrap("policy.path", policy_text.error()));
  auto policy = ParsePolicy(*policy_text);
  if (!policy) return Fail(Wrap("policy.path " + f.policy_path, policy.error()));
  c.policy_path = f.policy_path;
  c.policy = std::move(*policy);
  return c;
}

}  // namespace fwk::control
