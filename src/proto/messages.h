// The wire protocol shared by the mesh node and the coordination server.
//
// Control channel: GET <control URL>/key?v=115 answers {"publicKey":"mkey:…"}.
// The node then sends GET /control with "Upgrade: fwk-control" and, on the
// raw connection, runs Noise IK as initiator with its machine key against
// that server key. Inside the transport, the plaintext is a stream of
// messages, each a 4-byte big-endian length and a JSON `Message`, so a
// message may span many Noise frames. The node speaks first ("register");
// the server answers with "map" (then again on every change) or "refused".
//
// Data plane: a TCP connection (or a relayed stream) carries Noise IK between
// the two nodes' node keys. The initiator's first transport message is
// `PortRequest`; the responder answers one status byte; after that each
// transport message is application bytes, and an empty one ends that
// direction. Relayed streams are spliced by the server from two upgraded
// requests to /relay carrying the same ticket, or by a relay region the map
// names (proto/region.h), which keeps them off the team server's computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace fwk::proto {

inline constexpr int kKeyVersion = 115;
inline constexpr std::string_view kKeyPath = "/key";
inline constexpr std::string_view kControlPath = "/control";
inline constexpr std::string_view kControlUpgrade = "fwk-control";
inline constexpr std::string_view kRelayPath = "/relay";
inline constexpr std::string_view kRelayUpgrade = "fwk-relay";
inline constexpr std::string_view kRelayTicketHeader = "X-Fwk-Relay-Ticket";

// Bound into each handshake, so a message of one protocol never passes as one
// of the other.
inline constexpr std::string_view kControlPrologue = "framewick control 1";
inline constexpr std::string_view kPeerPrologue = "framewick peer 1";

// Largest control message; a team map stays far below it.
inline constexpr size_t kMaxMessage = 8 << 20;

// Message types.
inline constexpr std::string_view kRegister = "register";      // node: first message
inline constexpr std::string_view kEndpoints = "endpoints";    // node: its endpoints changed
inline constexpr std::string_view kRelay = "relay";            // node: a ticket to reach `peer`
inline constexpr std::string_view kPing = "ping";              // either side, keeps the stream alive
inline constexpr std::string_view kMap = "map";                // server: the network map
inline constexpr std::string_view kRefused = "refused";        // server: registration refused; ends
inline constexpr std::string_view kRemoved = "removed";        // server: the device was deleted; ends
inline constexpr std::string_view kRelayTicket = "relayTicket";  // server: answer to "relay"
inline constexpr std::string_view kRelayOffer = "relayOffer";  // server: `from` waits on `ticket`
// node: tell `peer` to meet at `region` under link ID `ticket`; answered
// with "relayTicket" under the same id (an error when the peer is away).
inline constexpr std::string_view kRegionLink = "regionLink";
inline constexpr std::string_view kRegionOffer = "regionOffer";  // server: `from` waits at `region` under `ticket`

// The "error" of a refusal that turns down the registration's key: the node
// tells its caller which, whatever the words around it.
inline constexpr std::string_view kKeyUnknown = "invalid authkey";
inline constexpr std::string_view kKeyUsed = "authkey already used";
inline constexpr std::string_view kKeyExpired = "authkey expired";

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("first", &PortRange::first), json::Key("last", &PortRange::last)};
  }
  bool operator==(const PortRange&) const = default;
};

bool PortAllowed(const std::vector<PortRange>& ranges, uint16_t port);

// One device as the map describes it.
struct MapNode {
  std::string id;    // decimal
  std::string name;  // the name the server computed from the host name
  std::string user;  // login name of its owner
  std::vector<std::string> tags;
  std::vector<std::string> addresses;  // mesh addresses, IPv4 first
  std::string node_key;                // "nodekey:…"
  std::vector<std::string> endpoints;  // "ip:port" where it takes direct connections
  bool online = false;                 // its map stream is connected
  Time created{};
  Time last_seen{};
  // It meets peers at relay regions; nodes from before regions do not.
  bool region_links = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &MapNode::id),
                      json::Key("name", &MapNode::name),
                      json::Key("user", &MapNode::user),
                      json::Key("tags", &MapNode::tags, json::kOmitEmpty),
                      json::Key("addresses", &MapNode::addresses),
                      json::Key("nodeKey", &MapNode::node_key),
                      json::Key("endpoints", &MapNode::endpoints),
                      json::Key("online", &MapNode::online),
                      json::Key("created", &MapNode::created),
                      json::Key("lastSeen", &MapNode::last_seen, json::kOmitEmpty),
                      json::Key("regionLinks", &MapNode::region_links, json::kOmitEmpty)};
  }
};

// A relay region where two nodes without a direct route meet.
struct Region {
  int id = 0;
  std::string code;
  std::string url;  // "https://host[:port]"
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &Region::id), json::Key("code", &Region::code), json::Key("url", &Region::url)};
  }
  bool operator==(const Region&) const = default;
};

struct NetMap {
  MapNode self;
  std::vector<MapNode> peers;
  // Ports that the team's policy lets members open on each other.
  std::vector<PortRange> allowed_ports;
  std::string domain;  // the base domain of device names
  // Where links without a direct route meet, in the order to try them; the
  // team server's own relay comes after them all.
  std::vector<Region> regions;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("self", &NetMap::self), json::Key("peers", &NetMap::peers),
                      json::Key("allowedPorts", &NetMap::allowed_ports), json::Key("domain", &NetMap::domain),
                      json::Key("regions", &NetMap::regions, json::kOmitEmpty)};
  }
};

struct Message {
  std::string type{};
  std::string id{};  // pairs "relay" with its "relayTicket"
  std::string error{};
  // register
  std::string node_key{};
  std::string hostname{};
  std::string auth_key{};
  std::vector<std::string> endpoints{};  // register, endpoints
  bool region_links = false;             // register: this node meets peers at regions
  // map
  std::optional<NetMap> map{};
  // relay, relayTicket, relayOffer
  std::string peer{};  // node key of the peer asked for
  std::string from{};  // node key of the peer waiting
  std::string ticket{};
  int region = 0;  // regionLink, regionOffer: the region's ID in the map

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("type", &Message::type),
                      json::Key("id", &Message::id, json::kOmitEmpty),
                      json::Key("error", &Message::error, json::kOmitEmpty),
                      json::Key("nodeKey", &Message::node_key, json::kOmitEmpty),
                      json::Key("hostname", &Message::hostname, json::kOmitEmpty),
                      json::Key("authKey", &Message::auth_key, json::kOmitEmpty),
                      json::Key("endpoints", &Message::endpoints, json::kOmitEmpty),
                      json::Key("map", &Message::map, json::kOmitEmpty),
                      json::Key("peer", &Message::peer, json::kOmitEmpty),
                      json::Key("from", &Message::from, json::kOmitEmpty),
                      json::Key("ticket", &Message::ticket, json::kOmitEmpty),
                      json::Key("regionLinks", &Message::region_links, json::kOmitEmpty),
                      json::Key("region", &Message::region, json::kOmitEmpty)};
  }
};

// The initiator's first transport message on a peer connection.
struct PortRequest {
  uint16_t port = 0;         // destination port on the responder
  uint16_t source_port = 0;  // the caller's own port, for the remote address
};
inline constexpr size_t kPortRequestSize = 4;
void EncodePortRequest(const PortRequest& r, uint8_t out[kPortRequestSize]);
PortRequest DecodePortRequest(const uint8_t in[kPortRequestSize]);

// The responder's answer to a PortRequest: one byte.
enum class PortStatus : uint8_t { kAccepted = 0, kNotAllowed = 1, kNotListening = 2 };

}  // namespace fwk::proto
