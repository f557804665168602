// Absolute URLs as the clients use them: scheme, host, port, and the path
// and query kept escaped exactly as given, so that "%2F" inside a segment
// survives a round trip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fwk::net {

struct Url {
  std::string scheme;  // lower case: http, https, ws, wss
  std::string host;    // without the brackets of an IPv6 literal
  uint16_t port = 0;   // 0: the scheme's default
  std::string path;    // escaped; "/" when the URL has none
  std::string query;   // escaped, without "?"

  // True for https and wss.
  bool Secure() const;
  uint16_t EffectivePort() const;
  // "host:port" with brackets around an IPv6 literal.
  std::string HostPort() const;
  // The Host header: the port only when it is not the scheme's default.
  std::string Authority() const;
  // The request target: path, and "?" query when there is one.
  std::string Target() const;
  std::string String() const;
  // A reference (absolute, "//host/..", "/path" or "relative") against this URL.
  Result<Url> Resolve(std::string_view ref) const;
};

// Accepts http, https, ws and wss URLs; refuses user info, which no part of
// this system sends, and drops any fragment.
Result<Url> ParseUrl(std::string_view text);

// "a=1&b=x+y" into decoded pairs, in order; malformed escapes fail.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

// "host:port" (brackets allowed around an IPv6 host).
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace fwk::net
