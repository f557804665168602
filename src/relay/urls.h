// The relay's names: its domain from its URL, the team's URL under it, the
// checks on the URLs a relay hands out, and request paths taken from the URLs
// it passes down the tunnel.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fwk::relay {

// The URL without trailing "/" characters.
std::string TrimSlashes(std::string_view url);

// The lower-cased DNS name of the relay URL's host, without port or final dot.
Result<std::string> relayDomain(std::string_view relay_url);

// True for 1 to 253 characters of "."-separated labels of lower-case letters,
// digits and inner hyphens, 63 at most each.
bool ValidDnsName(std::string_view name);

// "https://<fingerprint>.<domain>" for members.
Result<std::string> ControlURL(std::string_view relay_url, std::string_view fingerprint);

// The public URL must be https://<fingerprint>.<domain>[/] exactly; the
// tunnel URL wss://<fingerprint>.<domain> with any path.
Status checkRelayURLs(std::string_view local_fingerprint, std::string_view domain,
                      std::string_view answered_fingerprint, std::string_view public_url, std::string_view tunnel_url);

// The escaped path (always starting with "/") and query of a URL or request
// target, safe to put on a request line; "/" for what does not parse.
std::string requestPath(std::string_view url);

}  // namespace fwk::relay
