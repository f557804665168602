// The team's access policy: a human-readable JSON file (comments and
// trailing commas allowed) of "acls" rules. Only what this overlay can
// enforce is accepted: members' devices reaching members' devices on ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/messages.h"

namespace fwk::control {

struct Policy {
  // Ports every member's device may open on every member's device.
  std::vector<proto::PortRange> member_ports;
};

// The generated policy: members reach members on the peer port only.
std::string DefaultPolicyText();

// Comments and trailing commas out, so that a JSON parser takes the rest.
Result<std::string> StandardizeHuJSON(std::string_view text);
Result<Policy> ParsePolicy(std::string_view text);

}  // namespace fwk::control
