// How a daemon is set up. Zero fields take their defaults in New.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fwk::daemon {

inline constexpr int64_t kDefaultCacheCap = 21474836480;  // 20 GiB
// The relay the desktop app uses when FWK_RELAY names none; "off" disables it.
inline constexpr std::string_view kRelayOff = "off";

struct Config {
  std::string data_dir;
  std::string relay_url;
  std::string control_url;
  std::string hostname;
  int64_t cache_cap = 0;
  std::chrono::nanoseconds serve_delay{};
  bool verbose = false;
  std::string teams_dir;
  bool exit_on_leave = false;
};

// The public relay's base URL when the configuration names none.
std::string DefaultRelayURL();
// The system host name in lower case, without a final ".local".
std::string SystemHostname();

}  // namespace fwk::daemon
