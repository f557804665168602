/*
 * Turns build and system settings into daemon configuration: the relay URL fixed at build time, a
 * lower-case host name, and the parsed FWK_RESOLVE overrides.
 */
#include "daemon/config.h"

#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"

#ifndef FWK_DEFAULT_RELAY_URL
#error "the build sets FWK_DEFAULT_RELAY_URL"
#endif

namespace fwk::daemon {

std::string DefaultRelayURL() { return FWK_DEFAULT_RELAY_URL; }

std::string SystemHostname() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even if it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // For example, "Mac.local" becomes "mac"; 6 is the length of ".local".
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

Result<net::ResolveOverrides> ParseResolve(std::string_view text) {
  net::ResolveOverrides out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // A trailing comma or an entry of only spaces leaves an empty entry, which is skipped. For
    // example, "a=1, ,b=2" gives two overrides.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == entry.size()) {
      return Fail("resolver override " + Quote(entry) + " is not name=address");
    }
    // When a name appears twice, the later address replaces the earlier one.
    out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return out;
}

}  // namespace fwk::daemon
