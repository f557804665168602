// The node's files in its state directory: its two key pairs, and what the
// server assigned it at registration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "crypto/x25519.h"

namespace fwk::mesh {

// True when this state directory holds a registered node.
bool Enrolled(const std::string& state_dir);

struct NodeKeys {
  crypto::KeyPair machine;  // speaks to the coordination server
  crypto::KeyPair node;     // speaks to peers
};

// The stored keys, or new ones for a directory that never registered. A
// registered node whose keys are gone must join again.
Result<NodeKeys> LoadOrCreateKeys(const std::string& state_dir);

struct NodeState {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;
  uint16_t port = 0;  // where it took direct connections
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &NodeState::id), json::Key("name", &NodeState::name),
                      json::Key("addresses", &NodeState::addresses), json::Key("port", &NodeState::port)};
  }
};

Result<NodeState> ReadNodeState(const std::string& state_dir);
// Written once registered: from then on the directory is enrolled.
Status WriteNodeState(const std::string& state_dir, const NodeState& state);

}  // namespace fwk::mesh
