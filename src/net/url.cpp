/*
 * Parses absolute http, https, ws and wss URLs into scheme, lowercased host, port, path and query,
 * and formats them back. It also resolves references against a base, splits query strings, and
 * splits and joins "host:port" with IPv6 brackets. A fragment is cut off wherever a URL is read.
 * Port 0 stands for the scheme's default, 443 for the secure schemes and 80 otherwise, and
 * Authority leaves a default port out.
 */
#include "net/url.h"

#include <charconv>

#include "base/encoding.h"

namespace fwk::net {

namespace {

uint16_t DefaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Lowers ASCII letters only, and other bytes pass unchanged.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool ValidPathChars(std::string_view s) {
  for (unsigned char c : s) {
    // Rejects control bytes, space, DEL and above, and '#'. Percent escapes are not checked here.
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

// Removes "." and ".." segments, as a browser does when resolving.
std::string CleanDots(std::string_view path) {
  std::vector<std::string_view> out;
  // Starts at 1 to skip the leading '/' that callers' paths begin with. For example, "/a/b/../c"
  // gives the segments a, b, .. and c, and the result "/a/c".
  size_t start = 1;
  bool trailing = false;
  // The <= lets a trailing '/' produce a final empty segment, which is kept so that "/a/b/" stays
  // as it is.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    trailing = false;
    if (seg == "..") {
      // A ".." at the root pops nothing.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  // A path ending in "." or ".." keeps a trailing slash, so "/a/b/." gives "/a/b/". An emptied
  // path becomes "/".
  if (trailing || result.empty()) result += '/';
  return result;
}

}  // namespace

bool Url::Secure() const { return scheme == "https" || scheme == "wss"; }

uint16_t Url::EffectivePort() const { return port != 0 ? port : DefaultPort(scheme); }

std::string Url::HostPort() const { return JoinHostPort(host, EffectivePort()); }

std::string Url::Authority() const {
  if (port == 0 || port == DefaultPort(scheme)) {
    // An IPv6 host is bracketed, so "::1" gives "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  return HostPort();
}

std::string Url::Target() const { return query.empty() ? path : path + "?" + query; }

std::string Url::String() const { return scheme + "://" + Authority() + Target(); }

Result<Url> Url::Resolve(std::string_view ref) const {
  ref = ref.substr(0, ref.find('#'));
  size_t colon = ref.find(':');
  size_t slash = ref.find('/');
  // A colon before any slash marks a scheme, so the reference is parsed whole. "a/b:c" is relative
  // because its slash comes first.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return ParseUrl(ref);
  // A scheme-relative "//host/path" takes the base's scheme.
  if (ref.starts_with("//")) return ParseUrl(scheme + ":" + std::string(ref));
  if (!ValidPathChars(ref)) return Fail("invalid URL reference " + Quote(ref));
  Url out = *this;
  std::string_view path_part = ref.substr(0, ref.find('?'));
  bool has_query = ref.find('?') != std::string_view::npos;
  // With no path part, the base is kept, and its query is replaced only when the reference has a
  // '?'.
  if (path_part.empty()) {
    if (has_query) out.query = std::string(ref.substr(ref.find('?') + 1));
    return out;
  }
  std::string joined;
  if (path_part.front() == '/') {
    joined = std::string(path_part);
  } else {
    // A relative path replaces the base's last segment, so base "/docs/a.html" with "b.html" gives
    // "/docs/b.html".
    joined = path.substr(0, path.rfind('/') + 1) + std::string(path_part);
  }
  out.path = CleanDots(joined);
  // A reference without a query clears the base's query.
  out.query = has_query ? std::string(ref.substr(ref.find('?') + 1)) : "";
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail("invalid URL " + Quote(text) + ": " + std::string(why)); };
  text = text.substr(0, text.find('#'));
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  Url url;
  url.scheme = Lowered(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return bad("unsupported scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first '/' or '?', and what follows is path and query.
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user info is not accepted");
  if (authority.empty()) return bad("no host");
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after IPv6 literal");
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // The last ':' splits off the port. "host:" leaves an empty port, so no port is set.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return bad("no host");
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == '%') return bad("invalid host");
  }
  url.host = Lowered(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits and between 1 and 65535, so "x:0" is rejected and "x:080"
    // becomes 80.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) return bad("invalid port");
    url.port = uint16_t(value);
  }
  if (!ValidPathChars(rest)) return bad("invalid characters");
  size_t q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  if (url.path.empty()) url.path.push_back('/');
  return url;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts, from "&&" or a trailing '&', are skipped. A part without '=' gets an empty
    // value, so "a&b=1" gives (a, "") and (b, "1").
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    if (!key) return Fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(part.substr(eq + 1), true);
      if (!v) return Fail(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto bad = [&] { return Fail("invalid address " + Quote(address) + ": want host:port"); };
  size_t colon = address.rfind(':');
  // An address with no colon, or with a colon first (an empty host), is rejected.
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Unlike ParseUrl, port 0 is accepted here.
  if (host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) return bad();
  return std::pair{std::string(host), uint16_t(value)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  // A host containing ':' is bracketed, so ("::1", 443) gives "[::1]:443".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace fwk::net
