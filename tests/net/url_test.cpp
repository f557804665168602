/*
 * Table tests for the URL helpers: ParseUrl's normalized fields and its refusals, Resolve of
 * relative references against a base, ParseQuery's decoding, SplitHostPort, and ApplyOverrides'
 * rule that an exact name beats the longest matching dot-suffix. SCOPED_TRACE or streamed text
 * names the input of any failing case.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "net/dial.h"

namespace fwk::net {
namespace {

TEST(Url, Parses) {
  struct Case {
    std::string text;
    std::string scheme, host;
    // A port of 0 means none was written, and HostPort then uses the scheme's default: 80 for
    // http, 443 for wss. The cases also show that the host is lowercased, the path defaults to
    // "/", percent escapes stay as written and the fragment is dropped.
    uint16_t port;
    std::string path, query, host_port;
  } cases[] = {
      {"http://Example.COM", "http", "example.com", 0, "/", "", "example.com:80"},
      {"https://a.relay.test:8443/v1/x%2Fy?q=1#frag", "https", "a.relay.test", 8443, "/v1/x%2Fy", "q=1",
       "a.relay.test:8443"},
      {"wss://[::1]/ws", "wss", "::1", 0, "/ws", "", "[::1]:443"},
      {"http://100.64.0.2:7700?x", "http", "100.64.0.2", 7700, "/", "x", "100.64.0.2:7700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->HostPort(), c.host_port);
  }
}

TEST(Url, Refuses) {
  // Refused inputs: no scheme, an unsupported scheme, an empty host, user info, port 0, a port
  // above 65535 or with letters, an unclosed IPv6 bracket, and spaces or control bytes in the host
  // or path.
  for (std::string text : {"", "example.com/x", "ftp://x/", "http://", "http://user:pw@host/", "http://host:0/",
                           "http://host:65536/", "http://host:12ab/", "http://[::1/", "http://ho st/",
                           "http://host/a b", "http://host/\x01"}) {
    EXPECT_FALSE(ParseUrl(text)) << text;
  }
}

TEST(Url, ResolvesReferences) {
  auto base = ParseUrl("http://h:8080/a/b/c?x=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"/top", "http://h:8080/top"},
      {"d", "http://h:8080/a/b/d"},
      {"../d?y=2", "http://h:8080/a/d?y=2"},
      {"?z", "http://h:8080/a/b/c?z"},
      {"//other/p", "http://other/p"},
      {"https://x.test/", "https://x.test/"},
      {"../../../../etc", "http://h:8080/etc"},
  };
  for (const auto& c : cases) {
    auto url = base->Resolve(c.ref);
    ASSERT_TRUE(url) << c.ref;
    EXPECT_EQ(url->String(), c.want) << c.ref;
  }
}

TEST(Url, ParsesQueries) {
  // Repeated keys keep their order, '+' decodes to a space, a bare key gets an empty value and the
  // empty pair between "&&" is skipped.
  auto q = ParseQuery("a=1&b=x+y&a=%2F&flag&&c=");
  ASSERT_TRUE(q);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y"}, {"a", "/"}, {"flag", ""}, {"c", ""}};
  EXPECT_EQ(*q, want);
  // One bad percent escape fails the whole query, not just that pair.
  EXPECT_FALSE(ParseQuery("a=%zz"));
}

TEST(Url, SplitsHostPort) {
  EXPECT_EQ(SplitHostPort("100.64.0.2:41234").value(), (std::pair<std::string, uint16_t>{"100.64.0.2", 41234}));
  EXPECT_EQ(SplitHostPort("[fd7a:115c:a1e0::1]:7700").value(),
            (std::pair<std::string, uint16_t>{"fd7a:115c:a1e0::1", 7700}));
  // A bare IPv6 literal with a port ("::1:80") is refused because only the bracketed form can be
  // split; an empty host or port and 70000 are refused too.
  for (std::string bad : {"host", ":80", "::1:80", "host:", "host:x", "host:70000"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

TEST(ResolveOverrides, ExactThenLongestSuffix) {
  ResolveOverrides overrides = {
      {"relay.test", "127.0.0.1:9000"},
      {".relay.test", "127.0.0.2"},
      {".b.relay.test", "127.0.0.3:9443"},
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"relay.test:443", "127.0.0.1:9000"},     // exact name, port replaced
      {"abc.relay.test:443", "127.0.0.2:443"},  // suffix, port kept
      {"a.b.relay.test:443", "127.0.0.3:9443"}, // longer suffix wins
      {"xrelay.test:443", "xrelay.test:443"},   // a suffix is not a substring
      {"other.test:80", "other.test:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyOverrides(c.in, overrides), c.want) << c.in;
}

}  // namespace
}  // namespace fwk::net
