// The peer content server over real connections on the loopback network and
// on the overlay: the identity gate, piece and manifest answers with their
// exact forms, grants, versions, and the end of serving.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <future>

#include "helpers.h"
#include "piece/hash.h"
#include "support/stderr.h"

namespace fwk::peer {
namespace {

using namespace testing;

// Each test runs on both network kinds. The owner shares one file of MiB+1 bytes, granted to alice
// only; bob is a member without the grant. The owner's server has no Host, so the host endpoints
// are not served here.
class ServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    team_ = std::make_unique<Team>(GetParam(), std::vector<std::string>{"owner", "alice", "bob"});
    shared_ = std::make_unique<Shared>("owner", std::vector<std::string>{"alice"});
    // With the 1048576-byte piece size the manifest reports, MiB+1 bytes make two pieces: piece 0
    // is MiB long and piece 1 is one byte.
    bytes_ = Pattern(MiB + 1);
    // The path has a space and a subfolder, and its entry gives the ID and version the requests
    // use.
    entry_ = shared_->Add("Day 1/clip.mov", bytes_);
    owner_ = std::make_unique<Running>(team_->Net("owner"), shared_->index);
    alice_ = NewClient(team_->Net("alice"));
    bob_ = NewClient(team_->Net("bob"));
  }

  std::string URL(const std::string& path) { return "http://" + team_->Addr("owner") + path; }
  // Builds a piece path in share-1 from the file ID, version v and index i, each passed as given
  // so that cases can send malformed values.
  std::string PiecePath(std::string_view file, std::string_view version, std::string_view i) {
    return "/v1/piece/share-1/" + std::string(file) + "?v=" + std::string(version) + "&i=" + std::string(i);
  }

  std::unique_ptr<Team> team_;
  std::unique_ptr<Shared> shared_;
  Bytes bytes_;
  team::FileEntry entry_;
  std::unique_ptr<Running> owner_;
  std::shared_ptr<Client> alice_, bob_;
};

// Each case checks status, exact body and content type, and the cases also fix the order of
// checks. The piece index is parsed before the share is looked up. A missing grant is answered
// before the file or version is looked at, so bob learns nothing about files. A missing or old
// version gets 409 with the current entry.
TEST_P(ServerTest, AnswersWithTheExactStatusAndBody) {
  const std::string id = entry_.id, v = entry_.version;
  const std::string text = "text/plain; charset=utf-8", json = "application/json";
  // The 409 body carries the file's current entry, so the caller can retry with its version.
  const std::string changed = "{\"current\":" + json::Encode(entry_) + ",\"error\":\"version\"}\n";
  const std::string not_shared = "{\"error\":\"not shared with you\"}\n";
  struct Case {
    std::string name;
    Client* from;
    std::string path;
    int status;
    std::string body, type;
  } cases[] = {
      {"no index", alice_.get(), "/v1/piece/share-1/" + id + "?v=" + v, 400, "bad piece index\n", text},
      {"index not a number", alice_.get(), PiecePath(id, v, "abc"), 400, "bad piece index\n", text},
      {"index with trailing text", alice_.get(), PiecePath(id, v, "1x"), 400, "bad piece index\n", text},
      {"index checked before the share", alice_.get(), "/v1/piece/nope/nope?i=", 400, "bad piece index\n", text},
      {"index -1", alice_.get(), PiecePath(id, v, "-1"), 416, "piece -1 out of range\n", text},
      {"index past the end", alice_.get(), PiecePath(id, v, "2"), 416, "piece 2 out of range\n", text},
      {"unknown share", alice_.get(), "/v1/piece/nope/" + id + "?v=" + v + "&i=0", 404,
       "{\"error\":\"no such share\"}\n", json},
      {"unknown file", alice_.get(), PiecePath("0123456789abcdef01234567", v, "0"), 404,
       "{\"error\":\"no such file\"}\n", json},
      {"escaping file", alice_.get(), PiecePath("..%2F..%2Fetc%2Fpasswd", v, "0"), 404,
       "{\"error\":\"no such file\"}\n", json},
      {"old version", alice_.get(), PiecePath(id, "0000000000000000", "0"), 409, changed, json},
      {"no version", alice_.get(), "/v1/piece/share-1/" + id + "?i=0", 409, changed, json},
      {"manifest without version", alice_.get(), "/v1/manifest/share-1/" + id, 409, changed, json},
      {"no grant, file exists", bob_.get(), PiecePath(id, v, "0"), 403, not_shared, json},
      {"no grant, no such file", bob_.get(), PiecePath("0123456789abcdef01234567", v, "0"), 403, not_shared, json},
      {"no grant, old version", bob_.get(), PiecePath(id, "0000000000000000", "0"), 403, not_shared, json},
      {"no grant, manifest", bob_.get(), "/v1/manifest/share-1/" + id + "?v=" + v, 403, not_shared, json},
      {"ping", bob_.get(), "/v1/ping", 200, "{\"member\":\"bob\"}\n", json},
      {"no such route", alice_.get(), "/v1/nothing", 404, "not found\n", text},
      {"no host endpoints here", alice_.get(), "/v1/team", 404, "not found\n", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(*c.from, URL(c.path));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.Get("Content-Type"), c.type);
  }
  // A known route with a method it does not take gets 405.
  auto wrong_method = Get(*alice_, URL("/v1/ping"), "POST");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  // No request above sent file bytes, so nothing is counted.
  EXPECT_EQ(owner_->server().BytesServed(), 0);
}

TEST_P(ServerTest, ServesTheLastPieceAndRemembersItsHashForTheManifest) {
  // Asked without a version, the owner says which one to use.
  auto conflict = Get(*alice_, URL("/v1/manifest/share-1/" + entry_.id));
  ASSERT_TRUE(conflict);
  ASSERT_EQ(conflict->status, 409);
  auto current = json::Parse(conflict->body);
  ASSERT_TRUE(current);
  // The version is read from the 409 reply, the way a client that knows none would learn it.
  std::string v = (*current)["current"]["version"];
  EXPECT_EQ(v, entry_.version);

  auto before = Get(*alice_, URL("/v1/manifest/share-1/" + entry_.id + "?v=" + v));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);
  // Both hashes are empty because a piece's hash is known only once that piece has been served.
  EXPECT_EQ(before->body,
            "{\"hashes\":[\"\",\"\"],\"pieceSize\":1048576,\"size\":1048577,\"version\":\"" + v + "\"}\n");

  auto last = Get(*alice_, URL(PiecePath(entry_.id, v, "1")));
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200);
  EXPECT_EQ(last->body, std::string(1, char(bytes_.back())));
  EXPECT_EQ(last->headers.Get("Content-Length"), "1");
  EXPECT_EQ(last->headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(last->headers.Get("X-Fwk-Size"), "1048577");
  EXPECT_EQ(last->headers.Get("X-Fwk-Version"), v);
  // Piece 1's hash is taken over the bytes from MiB to the end, which here is one byte.
  const std::string hash1 = piece::Hash(ByteView(bytes_).subspan(MiB));
  EXPECT_EQ(last->headers.Get("X-Fwk-Hash"), hash1);
  // Counted once written, which the caller may see first.
  EXPECT_TRUE(Eventually([&] { return owner_->server().BytesServed() == 1; }));

  auto after = Get(*alice_, URL("/v1/manifest/share-1/" + entry_.id + "?v=" + v));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body,
            "{\"hashes\":[\"\",\"" + hash1 + "\"],\"pieceSize\":1048576,\"size\":1048577,\"version\":\"" + v + "\"}\n");

  auto first = Get(*alice_, URL(PiecePath(entry_.id, v, "0")));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_TRUE(AsBytes(first->body).size() == size_t(MiB) &&
              std::equal(bytes_.begin(), bytes_.begin() + MiB, AsBytes(first->body).begin()));
  EXPECT_EQ(first->headers.Get("X-Fwk-Hash"), piece::Hash(ByteView(bytes_).first(MiB)));
  // Both pieces together come to MiB+1 bytes.
  EXPECT_TRUE(Eventually([&] { return owner_->server().BytesServed() == MiB + 1; }));

  // A restarted owner has served nothing yet.
  owner_.reset();
  auto fresh = std::make_shared<index::Index>();
  ASSERT_TRUE(fresh->Set(shared_->share));
  owner_ = std::make_unique<Running>(team_->Net("owner"), fresh);
  auto restarted = Get(*alice_, URL("/v1/manifest/share-1/" + entry_.id + "?v=" + v));
  ASSERT_TRUE(restarted) << restarted.error().Text();
  EXPECT_NE(restarted->body.find("\"hashes\":[\"\",\"\"]"), std::string::npos) << restarted->body;
}

// Serving piece 0 first matters: per the note above, a file rewritten longer could otherwise keep
// its version. Rewriting it to 3 MiB gives a new version, and the old version then gets 409 with
// the new entry.
TEST_P(ServerTest, AnEditedFileAnswersWithItsNewVersion) {
  // Read before the edit: a file rewritten longer keeps its version unless
  // bytes already served changed.
  auto before = Get(*alice_, URL(PiecePath(entry_.id, entry_.version, "0")));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);
  Bytes edited = Pattern(3 * MiB, 9);
  auto now = shared_->Add("Day 1/clip.mov", edited);
  ASSERT_NE(now.version, entry_.version);
  auto stale = Get(*alice_, URL(PiecePath(entry_.id, entry_.version, "0")));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(stale->body, "{\"current\":" + json::Encode(now) + ",\"error\":\"version\"}\n");
  // At 3 MiB the file has three pieces, so index 2 now exists.
  auto fresh = Get(*alice_, URL(PiecePath(entry_.id, now.version, "2")));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->headers.Get("X-Fwk-Size"), std::to_string(3 * MiB));
}

TEST_P(ServerTest, CloseEndsARequestWaitingOutTheServeDelay) {
  owner_.reset();
  // A one-hour serve delay keeps the piece request waiting inside the server.
  owner_ = std::make_unique<Running>(team_->Net("owner"), shared_->index, nullptr, std::chrono::hours(1));
  auto pending = std::async(std::launch::async, [&] {
    return alice_->Piece(Limit(), team_->Addr("owner"), "share-1", entry_.id, entry_.version, 0);
  });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // Stop closes the server while the request waits. The request fails, Serve returns
  // kServerClosed, and no bytes are counted.
  owner_->Stop();
  auto got = pending.get();
  EXPECT_FALSE(got);
  EXPECT_TRUE(owner_->result().error().Is(kServerClosed));
  EXPECT_EQ(owner_->server().BytesServed(), 0);
}

// Each test is reported once as Loopback and once as Overlay.
INSTANTIATE_TEST_SUITE_P(Networks, ServerTest, ::testing::Values(Kind::kLoopback, Kind::kOverlay), KindName);

// One request on a raw TCP connection from `from`, answered whole.
std::string RawRequest(const std::string& from, const std::string& to_ip, const std::string& request) {
  // The socket is bound to the address from, so the server sees the call coming from it. Any
  // 127.x.y.z address is local, so binding to one that no computer holds works.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, to_ip.c_str(), &remote.sin_addr);
  // The server's port; the requests ask for Connection: close, so the server ends the connection
  // after answering.
  remote.sin_port = htons(kPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    // Returned in place of a reply, so the caller's checks fail and show this text.
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the server closes the connection, collecting the whole answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Callers the network cannot name get 403 "unknown tailnet peer" on every request, whatever the
// path or method, before any route, index check or host endpoint runs.
TEST(IdentityGate, RefusesCallersTheNetworkCannotName) {
  // The loopback network lets a test call from an address no computer of
  // the team holds, and hold a device whose owner has no member name.
  Team team(Kind::kLoopback, {"owner", "alice", ""});
  Shared shared("owner");
  auto entry = shared.Add("a.mov", Pattern(10));
  TempDir dir;
  auto store = team::HostStore::OpenHost(dir.path / "host.json");
  ASSERT_TRUE(store);
  std::shared_ptr<team::HostStore> hs = std::move(*store);
  ASSERT_TRUE(hs->AddMember("alice", "Alice"));
  auto host = std::make_shared<Host>(hs, team.Net("owner"));
  Running owner(team.Net("owner"), shared.index, host);

  // Only the status text and the body after the headers are checked, not the whole reply.
  const std::string want = "403 Forbidden", body = "\r\n\r\nunknown tailnet peer\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"ping", "GET /v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a path that does not exist", "GET /no/such/path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a piece without an index", "GET /v1/piece/x/y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a real piece", "GET /v1/piece/share-1/" + entry.id + "?v=" + entry.version +
                           "&i=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"publish", "POST /v1/publish HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"a wrong method", "DELETE /v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent from the subnet's .200 address, which no computer of the team holds.
    std::string got = RawRequest(team.Stranger(), team.IP("owner"), c.request);
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(body)) << got;
  }

  auto nameless = NewClient(team.Net(""));
  // This caller is a known device, but with an empty member it is refused like a stranger.
  auto r = Get(*nameless, "http://" + team.Addr("owner") + "/v1/ping");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "unknown tailnet peer\n");
  // The stranger's publish stored nothing.
  EXPECT_EQ(hs->Get().shares.size(), 0u);
}

TEST(RequestLogger, LogsOneLinePerRequest) {
  Team team(Kind::kLoopback, {"owner", "alice"});
  Shared shared("owner");
  Server server({.net = team.Net("owner"), .index = shared.index});
  auto l = team.Net("owner")->Listen(":7700");
  ASSERT_TRUE(l);
  // LogRequests wraps the server's own handler, so this one server both answers and logs.
  std::thread serving([&] { (void)server.Serve(**l, LogRequests(server.Handler())); });
  auto alice = NewClient(team.Net("alice"));
  support::CaptureStderr err;
  // The path holds an escaped newline, and the log keeps it escaped, so one request stays one
  // line. The index "x" makes the answer 400.
  auto r = Get(*alice, "http://" + team.Addr("owner") + "/v1/piece/a%0Ab/c?i=x");
  // The line is written after the answer: the capture ends only once the
  // server has stopped, which waits for every handler.
  server.Close();
  serving.join();
  std::string log = err.Stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The line begins with the caller's address and port.
  std::string prefix = "peer: " + team.IP("alice") + ":";
  ASSERT_TRUE(log.starts_with(prefix)) << log;
  // The query string is left out of the log, and the duration follows in parentheses.
  EXPECT_NE(log.find(" GET /v1/piece/a%0Ab/c ("), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("s)\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Durations under half a millisecond print as 0s and 600µs as 1ms. Under a second they print whole
// milliseconds; from a second on they print seconds with any fraction, led by minutes and hours,
// as in 61004ms giving 1m1.004s.
TEST(RequestLogger, DurationsRoundToTheMillisecond) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    Clock::duration d;
    std::string want;
  } cases[] = {
      {Clock::duration::zero(), "0s"}, {microseconds(400), "0s"},         {microseconds(600), "1ms"},
      {milliseconds(12), "12ms"},      {milliseconds(999), "999ms"},      {milliseconds(1000), "1s"},
      {milliseconds(1500), "1.5s"},    {milliseconds(61004), "1m1.004s"}, {std::chrono::seconds(3723), "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace fwk::peer
