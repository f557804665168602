/*
 * Checks a port against the policy's ranges, and packs or unpacks a PortRequest as four big-endian
 * bytes, destination port first.
 */
#include "proto/messages.h"

namespace fwk::proto {

bool PortAllowed(const std::vector<PortRange>& ranges, uint16_t port) {
  for (const auto& r : ranges) {
    // Both ends are inclusive; a range whose first is above its last matches nothing.
    if (port >= r.first && port <= r.last) return true;
  }
  return false;
}

void EncodePortRequest(const PortRequest& r, uint8_t out[kPortRequestSize]) {
  out[0] = uint8_t(r.port >> 8);
  out[1] = uint8_t(r.port);
  out[2] = uint8_t(r.source_port >> 8);
  out[3] = uint8_t(r.source_port);
}

PortRequest DecodePortRequest(const uint8_t in[kPortRequestSize]) {
  return {uint16_t(in[0] << 8 | in[1]), uint16_t(in[2] << 8 | in[3])};
}

}  // namespace fwk::proto
