// How a daemon is set up. Zero fields take their defaults in New.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mesh/network.h"
#include "mesh/node.h"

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
  // A ready-made team network instead of a mesh node; the host's
  // coordination server then uses its built-in relay map only.
  std::shared_ptr<mesh::Network> network;
  std::chrono::nanoseconds serve_delay{};
  bool verbose = false;
  std::string teams_dir;
  // Where this computer's team folder mounts; empty without one. Sharing
  // refuses it, anything inside it and anything that holds it: it shows
  // what others share, some of it with this computer alone.
  std::string team_folder;
  // Starts this program afresh after a leave or a switch, whoever asked for
  // it: called on a thread of its own 300 ms after the answer went out,
  // unless the daemon is stopping by then, and closes the daemon itself.
  // Empty: a leave only closes the daemon, a switch waits for the next start.
  std::function<void()> restart;

  // Deployment and test settings, never needed by the desktop app.
  // How HTTPS reaches the relay, the team server through it, and the web
  // site: extra trusted CA, and names resolved by the caller.
  mesh::HttpSettings http;
  // Where the host fetches the public relay map; "off" keeps it to the
  // built-in copy and fetches nothing.
  std::string relay_map_url;
};

// The public relay's base URL when the configuration names none.
std::string DefaultRelayURL();
// The system host name in lower case, without a final ".local".
std::string SystemHostname();

// "name=ip[:port],.suffix=ip[:port]": FWK_RESOLVE's form of resolver
// overrides. Empty text gives none.
Result<net::ResolveOverrides> ParseResolve(std::string_view text);

}  // namespace fwk::daemon
