// Links between two nodes through a relay region (fwk-relayd), when neither
// reaches the other directly.
//
// The dialing node asks the team server, on its control channel, to tell the
// peer where to meet ("regionLink"); the server passes it on ("regionOffer").
// Both then open TLS to the region's URL and send GET kRegionPath with
// "Upgrade: fwk-region". The 101 answer carries a challenge: the region's
// X25519 key for this run and a nonce new to this connection. The node
// answers with one RegionHello: its node key, the peer's node key, the link
// ID both were given, and a proof made with its node key's private half. The
// region pairs two hellos that name each other under the same link ID and
// sends each one RegionAnswer; after an empty error, the connection carries
// the other node's bytes unchanged. The nodes run their Noise handshake over
// it, so the region passes ciphertext only.
//
// Hello and answer are each a 2-byte big-endian length and a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/x25519.h"

namespace fwk::proto {

inline constexpr std::string_view kRegionPath = "/_region";
inline constexpr std::string_view kRegionUpgrade = "fwk-region";
inline constexpr std::string_view kRegionKeyHeader = "X-Fwk-Region-Key";
inline constexpr std::string_view kRegionNonceHeader = "X-Fwk-Region-Nonce";
// Names the proof and its version; distinct from the host's registration
// proof, so that neither can stand for the other.
inline constexpr std::string_view kRegionProofLabel = "framewick region link proof v1";
inline constexpr size_t kMaxRegionMessage = 1024;

// A link ID: 32 lower-case hex digits, chosen by the dialing node.
bool ValidLinkID(std::string_view id);
std::string NewLinkID();

struct RegionHello {
  std::string node_key{};  // "nodekey:…", the sender's
  std::string peer{};      // "nodekey:…", the node it wants to reach
  std::string link{};
  std::string proof{};  // 64 hex
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("nodeKey", &RegionHello::node_key), json::Key("peer", &RegionHello::peer),
                      json::Key("link", &RegionHello::link), json::Key("proof", &RegionHello::proof)};
  }
};

struct RegionAnswer {
  std::string error;  // empty: paired, the peer's bytes follow
  static constexpr auto JsonFields() { return std::tuple{json::Key("error", &RegionAnswer::error, json::kOmitEmpty)}; }
};

// HMAC-SHA256 under a key HKDF derives from the X25519 secret of the node
// key and the region key (salt: the nonce, info: the label), over the label,
// region key (hex), nonce, node key, peer and link, each with a 4-byte
// big-endian length; lower-case hex. Only the node key's holder and the
// region can compute it, and it holds for this connection's nonce alone.
std::string RegionProof(const crypto::SharedSecret& secret, std::string_view region_key_hex, std::string_view nonce,
                        const RegionHello& hello);

// The frame of a hello or an answer.
std::string EncodeRegionMessage(std::string_view json_text);
// The length a frame's 2-byte prefix announces.
inline size_t RegionMessageSize(const uint8_t prefix[2]) { return size_t(prefix[0]) << 8 | prefix[1]; }

}  // namespace fwk::proto
