#include "daemon/config.h"

#include <unistd.h>

#include <algorithm>

#ifndef FWK_DEFAULT_RELAY_URL
#error "the build sets FWK_DEFAULT_RELAY_URL"
#endif

namespace fwk::daemon {

std::string DefaultRelayURL() { return FWK_DEFAULT_RELAY_URL; }

std::string SystemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

}  // namespace fwk::daemon
