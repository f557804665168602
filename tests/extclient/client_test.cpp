// The client against a stand-in daemon that answers exact bytes: the reply
// parser's leniency, the daemon's errors, the token and the transport's
// failures, and the request it writes.
#include "extclient/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "extclient/config.h"
#include "standin.h"

namespace fwk::extclient {
namespace {

namespace fs = std::filesystem;
using testing::StandIn;

// A data folder of its own with a token, and the socket beside it.
class ClientTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in the pattern. The token is written with a trailing newline, which
  // the POST case shows is stripped. FWK_HOME and FWK_SOCKET point the client at this folder and
  // socket.
  void SetUp() override {
    std::string pattern = "/tmp/fwk-ext-XXXXXX";
    home_ = ::mkdtemp(pattern.data());
    fs::create_directories(home_ / "run");
    WriteToken("tok\n");
    socket_ = (home_ / "s.sock").string();
    ::setenv("FWK_HOME", home_.c_str(), 1);
    ::setenv("FWK_SOCKET", socket_.c_str(), 1);
  }
  // The variables are unset so that later cases, such as Config, see the process's own
  // environment.
  void TearDown() override {
    ::unsetenv("FWK_HOME");
    ::unsetenv("FWK_SOCKET");
    fs::remove_all(home_);
  }
  // The temporary ofstream closes at the end of the statement, so the whole token is on disk
  // before any request is made.
  void WriteToken(const std::string& text) { std::ofstream(home_ / "run/token") << text; }

  fs::path home_;
  std::string socket_;
};

struct ReplyCase {
  const char* name;
  std::string reply;
  int64_t status;
  std::string body;
};

TEST_F(ClientTest, RepliesAreReadLeniently) {
  // Worked cases: text after ";" in a chunk size is ignored, and "A" is hexadecimal for 10. A
  // cut-off body or a bad size line keeps the bytes decoded so far. Content-Length is not used, so
  // the body runs to the connection's close. A status line with no code, or a code that is not a
  // number, still succeeds with status 0.
  const ReplyCase cases[] = {
      {"chunk with an extension, then the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"chunked named in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "abc"},
      {"two chunks, trailers ignored",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "ab0123456789"},
      {"body cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel", 200, "hel"},
      {"size line that is not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", 200, "hello"},
      {"size line without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5", 200,
       "hello"},
      {"length not consulted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, "abcdef"},
      {"status line without a code", "HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nbody", 0, "body"},
      {"status code that is not a number", "HTTP/1.1 OK\r\n\r\n", 0, ""},
      {"runs of spaces in the status line", "HTTP/1.1   404   Not Found\r\n\r\nx", 404, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case binds a new StandIn on the same path. Its constructor unlinks the previous socket
    // first.
    StandIn daemon(socket_, c.reply);
    ASSERT_TRUE(daemon.Listening());
    // Every reply here, however malformed, still returns a value rather than an error.
    auto reply = request("GET", "/v1/status", std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

struct RefusalCase {
  const char* name;
  std::string reply;
  Error want;
};

TEST_F(ClientTest, DaemonErrorsKeepTheirStatusCodeAndText) {
  // Mapping rules: a JSON envelope supplies both the code and the message. A plain-text body
  // becomes the message under code "internal". An envelope with no message keeps the whole body as
  // the message. An invalid byte becomes U+FFFD. A 401 becomes "no-access" with the NoAccess
  // wording.
  const RefusalCase cases[] = {
      {"the error envelope",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
       "{\"code\":\"no-such-item\",\"error\":\"no such item\"}\n",
       {404, "no-such-item", "no such item"}},
      {"plain text", "HTTP/1.1 500 Internal Server Error\r\n\r\nsomething broke", {500, "internal", "something broke"}},
      {"an envelope without a code",
       "HTTP/1.1 503 x\r\n\r\n{\"error\":\"the owner's computer is offline\"}",
       {503, "internal", "the owner's computer is offline"}},
      {"a code without a message",
       "HTTP/1.1 409 x\r\n\r\n{\"code\":\"version\"}",
       {409, "version", "{\"code\":\"version\"}"}},
      {"invalid UTF-8 replaced", "HTTP/1.1 400 x\r\n\r\nbad \xff byte", {400, "internal", "bad \xEF\xBF\xBD byte"}},
      {"no status code", "HTTP/1.1\r\n\r\n{}", {0, "internal", "{}"}},
      {"the token refused",
       "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}",
       {401, "no-access", NoAccess("fwkd rejected the token")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn daemon(socket_, c.reply);
    // Each reply is either not 2xx or has no status, so item must fail and carry that status.
    auto got = item("root");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.want.status);
    EXPECT_EQ(got.error().code, c.want.code);
    EXPECT_EQ(got.error().message, c.want.message);
  }
  // The NoAccess wording includes the data folder's path.
  EXPECT_NE(NoAccess("x").find(home_.string()), std::string::npos) << "the words name the data folder";
}

TEST_F(ClientTest, ItemIsDecodedAndItsIdentifierStaysOneSegment) {
  // The unknown member "extra" is ignored, and the missing "local" decodes as nullopt.
  StandIn daemon(socket_,
                 "HTTP/1.1 200 OK\r\n\r\n{\"id\":\"f:s1:a/b\",\"parent\":\"s:s1\",\"name\":\"a.mov\",\"dir\":false,"
                 "\"size\":4096,\"mtime\":1700000000000000000,\"version\":\"0123456789abcdef\",\"owner\":\"ana\","
                 "\"online\":true,\"pinned\":true,\"cached\":1024,\"share\":\"s1\",\"extra\":[1,{\"x\":null}]}\n");
  auto got = item("f:s1:a/b");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Item want{.id = "f:s1:a/b",
            .parent = "s:s1",
            .name = "a.mov",
            .size = 4096,
            .mtime = 1700000000000000000,
            .version = "0123456789abcdef",
            .owner = "ana",
            .online = true,
            .pinned = true,
            .cached = 1024,
            .local = std::nullopt,
            .share = "s1"};
  EXPECT_EQ(*got, want);
  // The "/" inside the ID is sent as %2F, so it stays one path segment. A GET carries the token
  // without its newline and has no body headers.
  EXPECT_EQ(daemon.LastRequest(),
            "GET /v1/fp/item/f:s1:a%2Fb HTTP/1.1\r\nHost: fwkd\r\nConnection: close\r\nX-Fwk-Token: tok\r\n\r\n");
}

TEST_F(ClientTest, PostCarriesItsBodyAndTheTokenWithoutItsNewline) {
  StandIn daemon(socket_, "HTTP/1.1 200 OK\r\n\r\n{}\n");
  // Content-Length 26 is this body's exact byte count.
  std::string body = "{\"id\":\"f:x\",\"pinned\":true}";
  auto reply = request("POST", "/v1/fp/pin", body);
  ASSERT_TRUE(reply.has_value());
  // Texts accepts an empty object.
  EXPECT_TRUE(decode<Texts>(*reply).has_value());
  EXPECT_EQ(daemon.LastRequest(),
            "POST /v1/fp/pin HTTP/1.1\r\nHost: fwkd\r\nConnection: close\r\nX-Fwk-Token: tok\r\n"
            "Content-Type: application/json\r\nContent-Length: 26\r\n\r\n" +
                body);
}

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
};

TEST_F(ClientTest, RecordsNeedTheirRequiredMembers) {
  // All the required Item members, with the closing brace left off so each case can append to it.
  const std::string item = R"({"id":"f:1","parent":"s:1","name":"a","dir":false,"size":1,"mtime":2,"version":"v",)"
                           R"("online":false,"cached":0)";
  // With a repeated "size" key, the first value wins, so the string that follows is ignored. A
  // fractional size, a flag that is not a boolean, unterminated JSON and a top-level array are all
  // rejected.
  const DecodeCase cases[] = {
      {"every required member", item + "}", true},
      {"optional members null", item + R"(,"owner":null,"pinned":null,"local":null,"share":null})", true},
      {"a required member missing", R"({"id":"f:1","parent":"s:1","name":"a"})", false},
      {"a string where a number belongs", item + R"(,"size":"1"})", true},  // the first "size" counts
      {"a fraction for a size",
       R"({"id":"f:1","parent":"","name":"a","dir":false,"size":1.5,"mtime":2,)"
       R"("version":"","online":false,"cached":0})",
       false},
      {"a flag of the wrong type", item + R"(,"pinned":"yes"})", false},
      {"not JSON", item, false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode<Item>(Reply{200, c.body});
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
  }
  // The largest uint64 value must decode exactly as the anchor.
  auto set = decode<WorkingSet>(Reply{200, R"({"anchor":18446744073709551615,"items":[)" + item + "}]}"});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->anchor, 18446744073709551615ull);
  EXPECT_EQ(set->items.size(), 1u);
  auto fetched = decode<FetchResult>(Reply{200, R"({"length":4096,"offset":0,"path":"/s/p"})"});
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->path, "/s/p");
  EXPECT_EQ(fetched->length, 4096);
  EXPECT_TRUE(decode<Counters>(Reply{200, R"({"anchor":7})"}).has_value());
  EXPECT_TRUE(decode<AnyObject>(Reply{200, R"({"id":"x","grants":["team"],"created":"2026-01-01T00:00:00Z"})"}));
  // Texts rejects an object whose value is a number.
  EXPECT_FALSE(decode<Texts>(Reply{200, R"({"a":1})"}).has_value());
}

TEST_F(ClientTest, OfflineWithoutTokenBeforeAnySocket) {
  StandIn daemon(socket_, "HTTP/1.1 200 OK\r\n\r\n{}");
  // The token is removed while the socket is listening. Accepted() being 0 shows the missing token
  // is reported as offline, with status 0, before any connection is made.
  fs::remove(home_ / "run/token");
  auto reply = request("GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status, 0);
  EXPECT_EQ(reply.error().code, "offline");
  EXPECT_EQ(reply.error().message, "Framewick isn't running");
  EXPECT_EQ(daemon.Accepted(), 0);
}

TEST_F(ClientTest, UnreadableTokenIsNoAccess) {
  fs::remove(home_ / "run/token");
  // A directory where the token file should be makes the read fail. The result is 401 "no-access",
  // and the message names the path.
  fs::create_directory(home_ / "run/token");  // read fails even for root
  auto reply = request("GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status, 401);
  EXPECT_EQ(reply.error().code, "no-access");
  EXPECT_NE(reply.error().message.find("can't read " + (home_ / "run/token").string()), std::string::npos)
      << reply.error().message;
}

TEST_F(ClientTest, SocketPathOf104BytesIsOfflineWithoutConnecting) {
  // The StandIn still binds a 104-byte path, so only the 103-byte path connecting shows that the
  // client refuses 104 bytes on its own, reporting offline.
  for (size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    std::string path = home_.string() + "/";
    // The 5 is the length of ".sock". The run of x's pads the path to exactly the target length.
    path += std::string(length - path.size() - 5, 'x') + ".sock";
    ASSERT_EQ(path.size(), length);
    ::setenv("FWK_SOCKET", path.c_str(), 1);
    StandIn daemon(path, "HTTP/1.1 200 OK\r\n\r\n{}");
    ASSERT_TRUE(daemon.Listening());
    auto reply = request("GET", "/v1/status", std::nullopt);
    EXPECT_EQ(reply.has_value(), length < 104);
    EXPECT_EQ(daemon.Accepted(), length < 104 ? 1 : 0);
  }
}

TEST_F(ClientTest, NoListenerAndNoHeaderEndAreOffline) {
  // With nothing listening, the connect fails and reads as offline. Text formats the error as
  // "fwkd <status> <code>: <message>".
  auto reply = children("root");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(), "fwkd 0 offline: Framewick isn't running");
  // An empty reply and headers with no complete blank line both count as offline, not as a bad
  // reply.
  for (std::string raw : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n\r"}) {
    StandIn daemon(socket_, raw);
    auto got = request("GET", "/v1/status", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "offline");
  }
}

TEST(Escape, KeepsPathCharactersAndEncodesTheRest) {
  // "/" is encoded so an ID stays one segment. Non-ASCII text is encoded as its UTF-8 bytes in
  // uppercase hexadecimal. Unreserved characters, sub-delimiters, ":" and "@" pass through
  // unchanged.
  EXPECT_EQ(escape("f:share:abc/def"), "f:share:abc%2Fdef");
  EXPECT_EQ(escape("a b?#%[]\"é"), "a%20b%3F%23%25%5B%5D%22%C3%A9");
  EXPECT_EQ(escape("-._~!$&'()*+,;=:@"), "-._~!$&'()*+,;=:@");
}

TEST(Config, FollowsTheDaemonsSettings) {
  // HOME is saved so it can be restored at the end.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("FWK_HOME");
  ::unsetenv("FWK_SOCKET");
  ::setenv("XDG_DATA_HOME", "/d", 1);
  // An absolute XDG_DATA_HOME is used as it is. A relative one is ignored, and the path falls back
  // to HOME/.local/share.
  EXPECT_EQ(Root(), "/d/" + AppGroup());
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(Root(), "/h/.local/share/" + AppGroup());
  ::setenv("FWK_HOME", "/x", 1);
  // The socket defaults to run/fwkd.sock under FWK_HOME, and FWK_SOCKET overrides it. The token
  // file still comes from FWK_HOME.
  EXPECT_EQ(SocketPath(), "/x/run/fwkd.sock");
  ::setenv("FWK_SOCKET", "/y/s.sock", 1);
  EXPECT_EQ(SocketPath(), "/y/s.sock");
  EXPECT_EQ(TokenFile(), "/x/run/token");
  ::unsetenv("FWK_HOME");
  ::unsetenv("FWK_SOCKET");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace fwk::extclient
