#include "relay/urls.h"

#include <gtest/gtest.h>

#include "relay/protocol.h"

namespace fwk::relay {
namespace {

const std::string kFp = "0123456789abcdef0123456789abcdef";

struct Outcome {
  std::string value;  // the result, or the error's text
  bool ok;
};

template <class R>
Outcome Of(const R& r) {
  if (!r) return {r.error().Text(), false};
  if constexpr (std::is_same_v<R, Status>)
    return {"", true};
  else
    return {*r, true};
}

TEST(RelayDomain, Cases) {
  std::string label63(63, 'a'), label64(64, 'a');
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  long_name.pop_back();
  struct Case {
    std::string url;
    Outcome want;
  } cases[] = {
      {"https://relay.example.com:8443/", {"relay.example.com", true}},
      {"https://Relay.EXAMPLE.com./", {"relay.example.com", true}},
      {"https://relay.test", {"relay.test", true}},
      {"https://" + label63 + ".test", {label63 + ".test", true}},
      {"https://1.2.3.4", {"relay \"https://1.2.3.4\" is an IP address; it must be a DNS name", false}},
      {"https://[::1]:443/", {"relay \"https://[::1]:443/\" is an IP address; it must be a DNS name", false}},
      {"https://user:secret@relay.test",
       {"invalid relay URL \"https://user:secret@relay.test\": userinfo is not allowed", false}},
      {"https:///only/a/path", {"invalid relay URL \"https:///only/a/path\": no host", false}},
      {"relay.test", {"invalid relay URL \"relay.test\": no host", false}},
      {"https://.", {"invalid relay URL \"https://.\": no host", false}},
      {"https://relay.test:http",
       {"invalid relay URL \"https://relay.test:http\": invalid port \":http\" after host", false}},
      {"https://relay\x01.test",
       {"invalid relay URL \"https://relay\\x01.test\": invalid control character in URL", false}},
      {"https://" + label64 + ".test", {"relay domain \"" + label64 + ".test\" is not a valid DNS name", false}},
      {"https://-relay.test", {"relay domain \"-relay.test\" is not a valid DNS name", false}},
      {"https://relay-.test", {"relay domain \"relay-.test\" is not a valid DNS name", false}},
      {"https://relay..test", {"relay domain \"relay..test\" is not a valid DNS name", false}},
      {"https://re_lay.test", {"relay domain \"re_lay.test\" is not a valid DNS name", false}},
      {"https://" + long_name, {"relay domain \"" + long_name + "\" is too long", false}},
  };
  for (const auto& c : cases) {
    auto got = Of(relayDomain(c.url));
    EXPECT_EQ(got.ok, c.want.ok) << c.url;
    EXPECT_EQ(got.value, c.want.value) << c.url;
  }
}

TEST(ControlURL, Cases) {
  std::string upper = "0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string relay, fingerprint;
    Outcome want;
  } cases[] = {
      {"https://relay.test///", kFp, {"https://" + kFp + ".relay.test", true}},
      {"https://Relay.Test:8443", kFp, {"https://" + kFp + ".relay.test", true}},
      {"https://relay.test", upper, {"invalid team fingerprint \"" + upper + "\"", false}},
      {"https://relay.test", kFp.substr(1), {"invalid team fingerprint \"" + kFp.substr(1) + "\"", false}},
      {"https://relay.test", kFp + "0", {"invalid team fingerprint \"" + kFp + "0\"", false}},
      {"https://10.0.0.1", kFp, {"relay \"https://10.0.0.1\" is an IP address; it must be a DNS name", false}},
  };
  for (const auto& c : cases) {
    auto got = Of(ControlURL(c.relay, c.fingerprint));
    EXPECT_EQ(got.ok, c.want.ok) << c.relay << " " << c.fingerprint;
    EXPECT_EQ(got.value, c.want.value) << c.relay << " " << c.fingerprint;
  }
}

TEST(CheckRelayURLs, Cases) {
  const std::string host = kFp + ".relay.test";
  const std::string pub = "https://" + host, tun = "wss://" + host + "/t?token=abc";
  struct Case {
    std::string answered, public_url, tunnel_url;
    Outcome want;
  } cases[] = {
      {kFp, pub, tun, {"", true}},
      {kFp, pub + "/", "wss://" + host, {"", true}},
      {kFp, "HTTPS://" + kFp + ".Relay.TEST/", "WSS://" + host + "/a/b?c=d&e=f", {"", true}},
      {"ffff" + kFp.substr(4),
       pub,
       tun,
       {"relay verify fingerprint mismatch: local=" + kFp + " relay=ffff" + kFp.substr(4), false}},
      {kFp, pub + ":443/", tun, {"relay public URL \"" + pub + ":443/\" is not https://" + host, false}},
      {kFp, pub + ":/", tun, {"relay public URL \"" + pub + ":/\" is not https://" + host, false}},
      {kFp, "http://" + host, tun, {"relay public URL \"http://" + host + "\" is not https://" + host, false}},
      {kFp,
       "https://other.relay.test/",
       tun,
       {"relay public URL \"https://other.relay.test/\" is not https://" + host, false}},
      {kFp,
       "https://" + host + ".evil.test/",
       tun,
       {"relay public URL \"https://" + host + ".evil.test/\" is not https://" + host, false}},
      {kFp,
       "https://me:pw@" + host,
       tun,
       {"relay public URL \"https://me:xxxxx@" + host + "\" is not https://" + host, false}},
      {kFp, pub + "/team", tun, {"relay public URL has an unexpected path", false}},
      {kFp, pub + "/?x=1", tun, {"relay public URL has an unexpected path", false}},
      {kFp, pub + "/#top", tun, {"relay public URL has an unexpected path", false}},
      {kFp, "https://\x7f", tun, {"relay public URL is not a URL", false}},
      {kFp, pub, "ws://" + host + "/t", {"relay tunnel URL \"ws://" + host + "/t\" is not wss://" + host, false}},
      {kFp,
       pub,
       "wss://" + host + ":8443/t",
       {"relay tunnel URL \"wss://" + host + ":8443/t\" is not wss://" + host, false}},
      {kFp, pub, "wss://relay.test/t", {"relay tunnel URL \"wss://relay.test/t\" is not wss://" + host, false}},
  };
  for (const auto& c : cases) {
    auto got = Of(checkRelayURLs(kFp, "relay.test", c.answered, c.public_url, c.tunnel_url));
    EXPECT_EQ(got.ok, c.want.ok) << c.public_url << " " << c.tunnel_url;
    EXPECT_EQ(got.value, c.want.value) << c.public_url << " " << c.tunnel_url;
  }
}

TEST(RequestPath, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"/key?v=115", "/key?v=115"},
      {"https://" + kFp + ".relay.test/a%2Fb/c?x=1&y=%20", "/a%2Fb/c?x=1&y=%20"},
      {"https://" + kFp + ".relay.test", "/"},
      {"", "/"},
      {"relative/path", "/relative/path"},
      {"//elsewhere.test/x", "/x"},
      {"/a b\"<>", "/a%20b%22%3C%3E"},
      {"/caf\xc3\xa9?q=caf\xc3\xa9 au lait", "/caf%C3%A9?q=caf%C3%A9%20au%20lait"},
      {"/bad%zzescape", "/"},
      {"/line\r\nInjected: yes", "/"},
      {"/empty-query?", "/empty-query"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestPath(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace fwk::relay
