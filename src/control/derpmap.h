// The relay map: which relays the team's devices may use when no direct
// route exists. The coordination server reads it from derpmap.yaml; the host
// keeps that file current from a public endpoint, with a built-in copy for
// when the network is unavailable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "proto/messages.h"

namespace fwk::control {

// Where the host fetches the current relay map ("/derpmap/default" on the
// relay service's host); a setting of the deployment.
inline constexpr std::string_view kDefaultDERPMapURL = "https://relay.framewick.app/derpmap/default";

struct DERPNode {
  std::string name;
  int region_id = 0;
  // Empty: the coordination server's own relay, reached through the control
  // URL, which is the relay every device of a team can use.
  std::string host_name;
  std::string ipv4;
  std::string ipv6;
  bool can_port80 = false;
  // Where the relay serves HTTPS; 0 means 443. Maps from before it leave it
  // out, and readers from before it pass over it.
  int derp_port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("Name", &DERPNode::name),         json::Key("RegionID", &DERPNode::region_id),
                      json::Key("HostName", &DERPNode::host_name), json::Key("IPv4", &DERPNode::ipv4),
                      json::Key("IPv6", &DERPNode::ipv6),         json::Key("CanPort80", &DERPNode::can_port80),
                      json::Key("DERPPort", &DERPNode::derp_port, json::kOmitEmpty)};
  }
  bool operator==(const DERPNode&) const = default;
};

struct DERPRegion {
  int region_id = 0;
  std::string region_code;
  std::string region_name;
  double latitude = 0;
  double longitude = 0;
  std::vector<DERPNode> nodes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("RegionID", &DERPRegion::region_id), json::Key("RegionCode", &DERPRegion::region_code),
                      json::Key("RegionName", &DERPRegion::region_name), json::Key("Latitude", &DERPRegion::latitude),
                      json::Key("Longitude", &DERPRegion::longitude), json::Key("Nodes", &DERPRegion::nodes)};
  }
  bool operator==(const DERPRegion&) const = default;
};

struct DERPMap {
  std::map<std::string, DERPRegion> regions;  // by region ID in decimal
  static constexpr auto JsonFields() { return std::tuple{json::Key("Regions", &DERPMap::regions)}; }
  bool operator==(const DERPMap&) const = default;
};

// The JSON form; refuses a map without regions.
Result<DERPMap> parseDERPMap(std::string_view json_text);
// The YAML form the server reads: lower-cased field names, every field.
Status writeDERPMap(const std::string& path, const DERPMap& map);
Result<DERPMap> readDERPMap(const std::string& path);

// The region a host's relay makes: the relay's host name and port, under
// kRelayRegionID.
inline constexpr int kRelayRegionID = 900;
Result<DERPMap> relayRegionMap(const std::string& relay_url);
// The regions of a map where nodes can meet, lowest ID first: one URL per
// region, from its first node with a host name. The team server's own relay
// (nodes without a host name) is left out; it is every node's last resort.
std::vector<proto::Region> MeetingRegions(const DERPMap& map);
// GET with a 10-second limit, at most 4 MiB of body.
Result<DERPMap> fetchDERPMap(const Context& ctx, const std::string& url);
std::string_view BuiltinDERPMap();

// Makes sure a relay map file exists at path: fetched (unless offline), else
// the existing file, else the built-in copy.
Status EnsureDERPMap(const Context& ctx, const std::string& path, bool offline,
                     const std::string& url = std::string(kDefaultDERPMapURL));
// Every 24 hours from the call, fetches the map and writes it; ends with ctx.
void RefreshDERPMapDaily(const Context& ctx, const std::string& path,
                         const std::string& url = std::string(kDefaultDERPMapURL));

}  // namespace fwk::control
