/*
 * Splits URLs into their written parts and judges them for the relay. SplitUrl is the one parser:
 * relayDomain takes a relay's host name from it, CheckUrl compares the URLs a relay hands back
 * against the expected scheme and host, and requestPath rebuilds an escaped path and query from
 * it. Every failure is a Fail with its own message, and a password in userinfo is replaced by
 * Redacted before a URL appears in one. Host names must pass the DNS label rules and must not be
 * IP addresses.
 */
#include "relay/urls.h"

#include <arpa/inet.h>

#include <cctype>

#include "base/encoding.h"
#include "relay/protocol.h"

namespace fwk::relay {

namespace {

// The parts of a URL as written, without judging the scheme: the relay's
// URLs are checked piece by piece, each with its own message.
struct UrlParts {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  std::string host_port;  // as written, brackets and port included
  std::string hostname;   // brackets removed
  bool has_port = false;  // a ":" after the host, even with no digits
  std::string port;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" must be followed by two hex digits: "a%2Fb" passes, while "a%2" and "a%zz" fail.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Peels the URL from the outside in: fragment, then scheme, then query, then authority, leaving
// the path. Each piece is cut from text before the next is looked for.
Result<UrlParts> SplitUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  UrlParts u;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    text = text.substr(0, hash);
  }
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    size_t stop = text.find_first_of("/?");
    // A colon ends a scheme only if it comes before any "/" or "?", so in "/a:b" or "?x=a:b" the
    // colon stays in the path or query.
    if (stop == std::string_view::npos || colon < stop) {
      std::string_view scheme = text.substr(0, colon);
      bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
      for (char c : scheme) {
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
      }
      if (!valid) return Fail("missing protocol scheme");
      u.scheme = Lower(scheme);
      text = text.substr(colon + 1);
    }
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    u.has_authority = true;
    text.remove_prefix(2);
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    // The last "@" ends the userinfo, so an "@" in a password stays in it: "u:p@ss@h" gives
    // userinfo "u:p@ss" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host_port = std::string(authority);
    std::string_view host = authority;
    std::string_view port_part;
    // A bracketed IPv6 host keeps its colons, and only what follows "]" may be a port: "[::1]:80"
    // gives hostname "::1" and port "80".
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      host = authority.substr(1, close - 1);
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && port_part.front() != ':')
        return Fail("invalid port " + Quote(port_part) + " after host");
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port_part = authority.substr(c);
    }
    // A ":" with no digits after it still sets has_port, so "h:" is told apart from "h".
    if (!port_part.empty()) {
      u.has_port = true;
      u.port = std::string(port_part.substr(1));
      for (char c : u.port) {
        if (c < '0' || c > '9') return Fail("invalid port " + Quote(port_part) + " after host");
      }
    }
    for (unsigned char c : host) {
      if (c == ' ' || c == '%' || c == '/' || c == '\\' || c >= 0x7f) return Fail("invalid character in host name");
    }
    u.hostname = std::string(host);
  }
  if (!ValidEscapes(text)) return Fail("invalid URL escape in path");
  u.path = std::string(text);
  return u;
}

// The URL as it may be shown: any password hidden.
std::string Redacted(std::string_view text, const UrlParts& u) {
  if (!u.has_userinfo || u.userinfo.find(':') == std::string::npos) return std::string(text);
  size_t at = text.find(u.userinfo);
  if (at == std::string_view::npos) return std::string(text);
  std::string user = u.userinfo.substr(0, u.userinfo.find(':'));
  return std::string(text.substr(0, at)) + user + ":xxxxx" + std::string(text.substr(at + u.userinfo.size()));
}

// Only lower-case letters are allowed, so callers lower-case names before checking them.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Sixteen bytes hold either address form. The host counts as an address if it parses as IPv4 or as
// IPv6.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Status CheckUrl(std::string_view kind, std::string_view text, std::string_view scheme, std::string_view host,
                bool any_path) {
  auto u = SplitUrl(text);
  if (!u) return Fail("relay " + std::string(kind) + " URL is not a URL");
  if (u->scheme != scheme || !u->has_authority || u->has_userinfo || u->has_port || Lower(u->host_port) != host) {
    return Fail("relay " + std::string(kind) + " URL " + Quote(Redacted(text, *u)) + " is not " + std::string(scheme) +
                "://" + std::string(host));
  }
  if (!any_path && ((u->path != "" && u->path != "/") || u->has_query || u->has_fragment)) {
    return Fail("relay " + std::string(kind) + " URL has an unexpected path");
  }
  return {};
}

// Characters kept as they are in a path: letters, digits and URL punctuation. "%" is kept so
// escapes already in the path pass through unchanged.
bool PathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// Writes "%" and then the two upper-case hex digits of c, high nibble first, so a space (0x20)
// becomes "%20".
void Escape(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

}  // namespace

std::string TrimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Checks each dot-separated label in turn. An empty label fails, so "a..b", ".a" and a trailing
// "a." are all rejected.
bool ValidDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    size_t dot = name.find('.');
    if (!ValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

Result<std::string> relayDomain(std::string_view relay_url) {
  auto u = SplitUrl(relay_url);
  if (!u) return Fail("invalid relay URL " + Quote(relay_url) + ": " + u.error().Text());
  if (u->has_userinfo) return Fail("invalid relay URL " + Quote(relay_url) + ": userinfo is not allowed");
  std::string host = Lower(u->hostname);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return Fail("invalid relay URL " + Quote(relay_url) + ": no host");
  if (IsIpAddress(host)) return Fail("relay " + Quote(relay_url) + " is an IP address; it must be a DNS name");
  if (host.size() > 253) return Fail("relay domain " + Quote(host) + " is too long");
  if (!ValidDnsName(host)) return Fail("relay domain " + Quote(host) + " is not a valid DNS name");
  return host;
}

Result<std::string> ControlURL(std::string_view relay_url, std::string_view fingerprint) {
  auto domain = relayDomain(TrimSlashes(relay_url));
  if (!domain) return Fail(domain.error());
  if (!ValidFingerprint(fingerprint)) return Fail("invalid team fingerprint " + Quote(fingerprint));
  return "https://" + std::string(fingerprint) + "." + *domain;
}

Status checkRelayURLs(std::string_view local_fingerprint, std::string_view domain,
                      std::string_view answered_fingerprint, std::string_view public_url, std::string_view tunnel_url) {
  // The fingerprint the relay answered with must equal the local one before any URL is judged.
  // Both URLs are then held to the host built from the local fingerprint.
  if (answered_fingerprint != local_fingerprint) {
    return Fail("relay verify fingerprint mismatch: local=" + std::string(local_fingerprint) +
                " relay=" + std::string(answered_fingerprint));
  }
  std::string host = std::string(local_fingerprint) + "." + std::string(domain);
  if (auto s = CheckUrl("public", public_url, "https", host, false); !s) return s;
  return CheckUrl("tunnel", tunnel_url, "wss", host, true);
}

std::string requestPath(std::string_view url) {
  auto u = SplitUrl(url);
  if (!u) return "/";
  std::string out;
  // A URL without "//" after its scheme has no path of its own.
  std::string_view path = !u->scheme.empty() && !u->has_authority ? std::string_view() : std::string_view(u->path);
  if (!path.starts_with('/')) out.push_back('/');
  for (unsigned char c : path) {
    if (PathChar(c))
      out.push_back(char(c));
    else
      Escape(out, c);
  }
  if (!u->query.empty()) {
    out.push_back('?');
    for (unsigned char c : u->query) {
      if (c <= 0x20 || c >= 0x7f)
        Escape(out, c);
      else
        out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace fwk::relay
