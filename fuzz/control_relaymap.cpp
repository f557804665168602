// A relay map from the network and a policy file edited by hand: both parse
// without crashing, and what they accept holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/derpmap.h"
#include "control/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto map = fwk::control::parseDERPMap(text); map && map->regions.empty()) std::abort();
  if (auto policy = fwk::control::ParsePolicy(text)) {
    for (const auto& r : policy->member_ports) {
      if (r.last < r.first) std::abort();
    }
  }
  return 0;
}
