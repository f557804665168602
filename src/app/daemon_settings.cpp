/*
 * Builds a daemon::Config from environment variables, where an unset variable reads as empty and
 * the team folder takes the default mount point. Only FWK_RESOLVE and FWK_CACHE_BYTES can make it
 * fail.
 */
#include "app/daemon_settings.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "folder/folder.h"

namespace fwk::app {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<daemon::Config> DaemonSettings() {
  daemon::Config cfg;
  cfg.relay_url = Env("FWK_RELAY");
  cfg.control_url = Env("FWK_CONTROL_URL");
  cfg.hostname = Env("FWK_HOSTNAME");
  // Only the exact value 1 turns verbose on; "true" or "yes" leave it off.
  cfg.verbose = Env("FWK_VERBOSE") == "1";
  cfg.http.extra_ca_file = Env("FWK_EXTRA_CA");
  cfg.relay_map_url = Env("FWK_RELAY_MAP_URL");
  cfg.team_folder = folder::DefaultMountPoint();
  auto resolve = daemon::ParseResolve(Env("FWK_RESOLVE"));
  if (!resolve) return Fail(Wrap("FWK_RESOLVE", resolve.error()));
  cfg.http.resolve = std::move(*resolve);
  if (std::string cap = Env("FWK_CACHE_BYTES"); !cap.empty()) {
    // The whole text must parse as a positive number. "10MB" stops at M and fails, "0" fails, an
    // out-of-range value fails through ec, and an unset variable keeps the Config default.
    auto [end, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), cfg.cache_cap);
    if (ec != std::errc() || end != cap.data() + cap.size() || cfg.cache_cap <= 0) {
      return Fail("FWK_CACHE_BYTES: not a positive number of bytes: " + cap);
    }
  }
  return cfg;
}

}  // namespace fwk::app
