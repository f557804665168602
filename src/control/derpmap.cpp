/*
 * Moves relay maps between three forms: the JSON that is fetched or built in, the YAML file the
 * coordination server reads back with readDERPMap, and the per-region meeting URLs handed to
 * nodes. At start-up EnsureDERPMap leaves a usable file in place (fetched, existing or built-in),
 * and RefreshDERPMapDaily keeps rewriting it afterwards. relayRegionMap builds a separate
 * one-region map for the host's own relay, under kRelayRegionID.
 */
#include "control/derpmap.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "net/client.h"
#include "net/url.h"

namespace fwk::control {

namespace {

using namespace std::chrono_literals;

// One region: the coordination server's own relay, which is the relay our
// overlay's devices actually use.
constexpr std::string_view kBuiltin = R"({
  "Regions": {
    "1": {
      "RegionID": 1,
      "RegionCode": "team",
      "RegionName": "Team server relay",
      "Latitude": 0,
      "Longitude": 0,
      "Nodes": [
        {"Name": "1a", "RegionID": 1, "HostName": "", "IPv4": "", "IPv6": "", "CanPort80": false}
      ]
    }
  }
})";

// Throws a YAML exception that carries the node's position when the key is absent, so a missing
// field fails the whole read. readDERPMap catches it and returns it as a Fail.
template <class T>
T Get(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v) throw YAML::Exception(n.Mark(), std::string("missing ") + key);
  return v.as<T>();
}

}  // namespace

std::string_view BuiltinDERPMap() { return kBuiltin; }

// Besides decoding, a map that decodes but has an empty region set is refused. For example,
// {"Regions":{}} fails here rather than later leaving the server with no relays.
Result<DERPMap> parseDERPMap(std::string_view json_text) {
  auto map = json::Decode<DERPMap>(json_text);
  if (!map) return Fail(map.error());
  if (map->regions.empty()) return Fail("relay map has no regions");
  return map;
}

// Regions are keyed by their numeric region_id, not by the map's string key. Strings are
// double-quoted so that empty values such as the built-in node's HostName are read back as "" and
// not as a YAML null.
Status writeDERPMap(const std::string& path, const DERPMap& map) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "regions" << YAML::Value << YAML::BeginMap;
  for (const auto& [id, r] : map.regions) {
    out << YAML::Key << r.region_id << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "regionid" << YAML::Value << r.region_id;
    out << YAML::Key << "regioncode" << YAML::Value << YAML::DoubleQuoted << r.region_code;
    out << YAML::Key << "regionname" << YAML::Value << YAML::DoubleQuoted << r.region_name;
    out << YAML::Key << "latitude" << YAML::Value << r.latitude;
    out << YAML::Key << "longitude" << YAML::Value << r.longitude;
    out << YAML::Key << "nodes" << YAML::Value << YAML::BeginSeq;
    for (const auto& n : r.nodes) {
      out << YAML::BeginMap;
      out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << n.name;
      out << YAML::Key << "regionid" << YAML::Value << n.region_id;
      out << YAML::Key << "hostname" << YAML::Value << YAML::DoubleQuoted << n.host_name;
      out << YAML::Key << "ipv4" << YAML::Value << YAML::DoubleQuoted << n.ipv4;
      out << YAML::Key << "ipv6" << YAML::Value << YAML::DoubleQuoted << n.ipv6;
      out << YAML::Key << "canport80" << YAML::Value << n.can_port80;
      out << YAML::Key << "derpport" << YAML::Value << n.derp_port;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  // Emitter errors are checked before anything touches the disk, so a failed emit never replaces
  // the file.
  if (!out.good()) return Fail("relay map: " + out.GetLastError());
  if (auto s = MakeDirs(std::filesystem::path(path).parent_path()); !s) return s;
  return WriteFileAtomic(path, std::string(out.c_str()) + "\n");
}

Result<DERPMap> readDERPMap(const std::string& path) {
  try {
    YAML::Node doc = YAML::LoadFile(path);
    DERPMap map;
    // When "regions" is absent the loop runs zero times, and the read ends in the no-regions error
    // below.
    for (const auto& entry : doc["regions"]) {
      const YAML::Node& r = entry.second;
      // Every field except derpport is required through Get, so a file missing any of them is
      // rejected.
      DERPRegion region{Get<int>(r, "regionid"),   Get<std::string>(r, "regioncode"), Get<std::string>(r, "regionname"),
                        Get<double>(r, "latitude"), Get<double>(r, "longitude"),     {}};
      for (const auto& n : r["nodes"]) {
        region.nodes.push_back({Get<std::string>(n, "name"), Get<int>(n, "regionid"), Get<std::string>(n, "hostname"),
                                Get<std::string>(n, "ipv4"), Get<std::string>(n, "ipv6"), Get<bool>(n, "canport80"),
                                n["derpport"] ? n["derpport"].as<int>() : 0});
      }
      // The key is rebuilt from regionid and the YAML key is ignored. When two entries share a
      // regionid, the later one wins.
      map.regions[std::to_string(region.region_id)] = std::move(region);
    }
    if (map.regions.empty()) return Fail("relay map " + path + " has no regions");
    return map;
  } catch (const std::exception& e) {
    return Fail("relay map " + path + ": " + e.what());
  }
}

Result<DERPMap> relayRegionMap(const std::string& relay_url) {
  auto url = net::ParseUrl(relay_url);
  if (!url || url->scheme != "https" || url->host.empty()) {
    return Fail("relay region: " + Quote(relay_url) + " is not an https URL");
  }
  // The node is named after the region, e.g. "900a", and has no fixed IPv4 or IPv6 address.
  DERPNode node{std::to_string(kRelayRegionID) + "a", kRelayRegionID, url->host, "", "", false, 0};
  if (url->port != 0 && url->port != 443) node.derp_port = url->port;
  DERPMap map;
  map.regions[std::to_string(kRelayRegionID)] =
      DERPRegion{kRelayRegionID, "relay", "The team's relay", 0, 0, {std::move(node)}};
  return map;
}

std::vector<proto::Region> MeetingRegions(const DERPMap& map) {
  std::vector<proto::Region> out;
  for (const auto& [key, r] : map.regions) {
    for (const auto& n : r.nodes) {
      if (n.host_name.empty()) continue;
      bool default_port = n.derp_port <= 0 || n.derp_port == 443 || n.derp_port > 65535;
      std::string url = "https://" + (default_port ? n.host_name : net::JoinHostPort(n.host_name, uint16_t(n.derp_port)));
      out.push_back({r.region_id, r.region_code, std::move(url)});
      // Only the first node with a host name stands for its region. Regions whose nodes all lack a
      // host name produce no entry.
      break;
    }
  }
  // regions is keyed by decimal strings, so it iterates "10" before "9". The sort restores numeric
  // order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<DERPMap> fetchDERPMap(const Context& ctx, const std::string& url) {
  // max_idle_per_host is 0, so no connection is kept for reuse after the single fetch.
  net::Client client({.max_idle_per_host = 0});
  // A body larger than 4 MiB fails the request instead of being cut short and parsed.
  auto resp = client.Do(ctx.WithTimeout(10s), {.url = url, .max_body = 4 << 20, .fail_on_overflow = true});
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("HTTP " + std::to_string(resp->status));
  return parseDERPMap(resp->body);
}

// A successful fetch always overwrites the file. A failed fetch keeps any existing file, and only
// the fall-back to the built-in copy is logged. When offline, an existing file is left untouched.
Status EnsureDERPMap(const Context& ctx, const std::string& path, bool offline, const std::string& url) {
  std::optional<Error> fetch_error;
  if (!offline) {
    auto map = fetchDERPMap(ctx, url);
    if (map) return writeDERPMap(path, *map);
    fetch_error = map.error();
  }
  std::error_code ec;
  // If the existence check itself errors, ec is set and exists returns false, so the built-in copy
  // is written.
  if (std::filesystem::exists(path, ec)) return {};
  if (fetch_error) Log("relays", "couldn't fetch the relay map (" + fetch_error->Text() + "); using the built-in copy");
  auto builtin = parseDERPMap(kBuiltin);
  if (!builtin) return Fail(Wrap("built-in relay map", builtin.error()));
  return writeDERPMap(path, *builtin);
}

void RefreshDERPMapDaily(const Context& ctx, const std::string& path, const std::string& url) {
  // The next deadline advances by exactly 24 h from the schedule, not from when a fetch finishes,
  // so slow fetches do not push later ones back. A failed fetch simply waits for the next day.
  auto next = Clock::now() + 24h;
  while (ctx.Sleep(next - Clock::now())) {
    next += 24h;
    auto map = fetchDERPMap(ctx, url);
    if (!map) continue;
    if (auto s = writeDERPMap(path, *map); !s) Log("relays", "save relay map: " + s.error().Text());
  }
}

}  // namespace fwk::control
