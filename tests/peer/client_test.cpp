// The peer client against stand-in servers on the team network: how it
// builds requests, how it tells an unreachable owner from a changed file
// from everything else, its body limits, and its per-owner connection limit.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "helpers.h"
#include "sched/source.h"

namespace fwk::peer {
namespace {

using namespace testing;

class ClientTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    team_ = std::make_unique<Team>(GetParam(), std::vector<std::string>{"owner", "alice", "bob"});
    alice_ = NewClient(team_->Net("alice"));
  }
  // The owner's port 7700 answered by `handler`.
  void Stub(net::Handler handler) { stub_ = Running::Stub(team_->Net("owner"), std::move(handler)); }

  std::unique_ptr<Team> team_;
  std::shared_ptr<Client> alice_;
  std::unique_ptr<Running> stub_;
};

// The owner's handler runs on a server thread, so `seen` is written and read under `mu`. The share
// ID "a/b c" and file ID "x y?" each become one path segment, with '/', ' ' and '?' escaped. The
// version "1&2 3" comes back intact as query value v, and the piece index comes back as i.
TEST_P(ClientTest, EscapesIDsAsPathSegmentsAndTheVersionAsAQueryValue) {
  std::mutex mu;
  net::Request seen;
  Stub([&](net::Request& req, net::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    // The client takes the piece's hash from this header; the test checks it as got->hash.
    w.Header().Set("X-Fwk-Hash", "h");
    w.Send(200, "piece");
  });
  auto got = alice_->Piece(Limit(), team_->Addr("owner"), "a/b c", "x y?", "1&2 3", 7);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(AsText(got->data), "piece");
  EXPECT_EQ(got->hash, "h");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1/piece/a%2Fb%20c/x%20y%3F");
  EXPECT_EQ(seen.Query("v"), "1&2 3");
  EXPECT_EQ(seen.Query("i"), "7");
  // Exactly v and i: a piece request carries no other query values.
  EXPECT_EQ(seen.query.size(), 2u);
  // Piece requests do not ask for a compressed answer.
  EXPECT_FALSE(seen.headers.Has("Accept-Encoding"));
}

// Two ways the owner cannot be reached. Bob's computer runs no server, and the owner's server
// drops the connection partway through a body. Both must come back as offline, not as a changed
// file.
TEST_P(ClientTest, AnUnreachableOwnerIsOfflineWithTheCauseAfterAColon) {
  // Nothing serves on bob's computer; then the owner's server goes away
  // in the middle of a piece.
  Stub([](net::Request&, net::ResponseWriter& w) {
    // Declares a 1000-byte body, writes 7 bytes, then aborts, so the client sees the body cut
    // short.
    w.Start(200, 1000);
    w.Write(std::string_view("partial"));
    w.Abort();
  });
  struct Case {
    std::string name, address;
  } cases[] = {
      {"nobody listens", team_->Addr("bob")},
      {"cut in the body", team_->Addr("owner")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = alice_->Piece(Limit(), c.address, "s", "f", "v", 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(sched::kOffline)) << got.error().Text();
    // The text must be this prefix followed by some cause; a bare prefix fails the size check
    // below.
    const std::string prefix = "the owner's computer is offline: ";
    EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
    EXPECT_GT(got.error().Text().size(), prefix.size());
    EXPECT_FALSE(got.error().Is(team::kFileChanged));
  }
}

// A cancelled context and an expired deadline keep their own error kinds and are never reported as
// offline.
TEST_P(ClientTest, AnEndedContextIsTheContextsOwnError) {
  Stub([](net::Request& req, net::ResponseWriter& w) {
    // The handler waits on the request's context, so it returns once the server side ends the
    // request rather than holding a thread for five minutes.
    req.ctx.Sleep(std::chrono::minutes(5));
    w.Send(200, "late");
  });
  Context cancelled = Context::Background().WithCancel();
  auto pending =
      std::async(std::launch::async, [&] { return alice_->Piece(cancelled, team_->Addr("owner"), "s", "f", "v", 0); });
  // Still pending after 200ms shows the call is blocked on the slow owner, so the error below
  // comes from Cancel() and not from an early failure.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  cancelled.Cancel();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().Text();
  EXPECT_FALSE(got.error().Is(sched::kOffline));

  // The second case gives a deadline instead of a cancel; after 200ms it must report
  // kDeadlineExceeded.
  auto late = alice_->Piece(Context::Background().WithTimeout(200ms), team_->Addr("owner"), "s", "f", "v", 0);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kDeadlineExceeded)) << late.error().Text();
  EXPECT_FALSE(late.error().Is(sched::kOffline));
}

// The stub picks its answer from the last path segment, which is the file ID.
TEST_P(ClientTest, ClassifiesAnswersAndCutsBodiesAtTheirLimits) {
  team::FileEntry current{.id = "f", .path = "a.mov", .size = 5, .mod_time = 7, .version = "0123456789abcdef"};
  // A 409 whose body names the owner's current entry for the file.
  const std::string changed = "{\"current\":" + json::Encode(current) + ",\"error\":\"version\"}\n";
  Stub([&](net::Request& req, net::ResponseWriter& w) {
    std::string f = req.raw_path.substr(req.raw_path.rfind('/') + 1);
    if (f == "changed") return (void)w.Send(409, changed, "application/json");
    if (f == "changed-long") {
      // Drops the trailing "}\n" and appends a 20000-byte pad field. The body is still JSON, but
      // the test expects an empty `current` for it, the same as for the non-JSON body below.
      return (void)w.Send(409, changed.substr(0, changed.size() - 2) + ",\"pad\":\"" + std::string(20000, 'x') + "\"}",
                          "application/json");
    }
    if (f == "changed-garbage") return (void)w.Send(409, "conflict");
    if (f == "huge") {
      w.Header().Set("X-Fwk-Hash", "abc");
      // 3 MiB is sent, but the client keeps only 2 MiB (checked below).
      return (void)w.Send(200, std::string(3 * MiB, 'p'), "application/octet-stream");
    }
    if (f == "unhashed") return (void)w.Send(200, "z", "application/octet-stream");
    if (f == "undeclared") {
      // No length ahead: the buffer grows as the body goes on.
      w.Header().Set("X-Fwk-Hash", "def");
      // Sent with no length: three chunks of MiB/2+1 bytes, 1.5 MiB plus 3 in all. That is under
      // the 2 MiB kept from "huge", so all of it must arrive.
      if (!w.Start(200)) return;
      for (char c : {'a', 'b', 'c'}) (void)w.Write(AsBytes(std::string(MiB / 2 + 1, c)));
      return;
    }
    // The error text is this body with surrounding whitespace trimmed: "short and stout".
    if (f == "teapot") return (void)w.Send(418, "  \n short and stout \n\n");
    // Any other file gets a 404 with a 2000-byte body; the error text keeps only its first 512
    // bytes.
    w.Send(404, std::string(2000, 'n'));
  });
  auto piece = [&](const std::string& file) { return alice_->Piece(Limit(), team_->Addr("owner"), "s", file, "v", 7); };

  struct Changed {
    std::string file;
    team::FileEntry want;
  } conflicts[] = {{"changed", current}, {"changed-long", {}}, {"changed-garbage", {}}};
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.file);
    auto got = piece(c.file);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(team::kFileChanged));
    // The kind survives wrapping, so callers that add context can still test for it.
    EXPECT_TRUE(Wrap("fetch", got.error()).Is(team::kFileChanged));
    EXPECT_FALSE(got.error().Is(sched::kOffline));
    EXPECT_EQ(got.error().Text(), "the file changed on the owner's computer");
    ASSERT_NE(got.error().Payload<team::ChangedFile>(), nullptr);
    EXPECT_EQ(got.error().Payload<team::ChangedFile>()->current, c.want);
  }

  auto huge = piece("huge");
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(huge->data.size(), size_t(2 * MiB));
  EXPECT_EQ(huge->hash, "abc");
  auto undeclared = piece("undeclared");
  ASSERT_TRUE(undeclared) << undeclared.error().Text();
  EXPECT_TRUE(AsText(undeclared->data) ==
              std::string(MiB / 2 + 1, 'a') + std::string(MiB / 2 + 1, 'b') + std::string(MiB / 2 + 1, 'c'));
  auto unhashed = piece("unhashed");
  ASSERT_TRUE(unhashed);
  EXPECT_EQ(AsText(unhashed->data), "z");
  // An answer without the hash header gives an empty hash, not an error.
  EXPECT_EQ(unhashed->hash, "");

  struct Failed {
    std::string file, text;
  } failures[] = {
      {"teapot", "piece 7: HTTP 418: short and stout"},
      {"other", "piece 7: HTTP 404: " + std::string(512, 'n')},
  };
  for (const auto& c : failures) {
    auto got = piece(c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_FALSE(got.error().Is(sched::kOffline));
    EXPECT_FALSE(got.error().Is(team::kFileChanged));
  }
}

TEST_P(ClientTest, PublishNeverSendsTheRoot) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posted;  // path, body
  Stub([&](net::Request& req, net::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      posted.emplace_back(req.path, req.body);
    }
    // Non-JSON bodies get 415, so a successful publish also shows that the client sent the JSON
    // content type.
    if (req.headers.Get("Content-Type") != "application/json") return (void)w.Send(415, "want json\n");
    // Any body containing "refuse" is answered 403.
    if (req.body.find("refuse") != std::string::npos) return (void)w.Send(403, "share refuse belongs to bob\n");
    w.Send(200, "{\"version\":3}\n", "application/json");
  });
  team::PublishedShare share;
  share.id = "s1";
  share.name = "Footage";
  share.owner = "alice";
  share.root = "/home/alice/Secret Projects";
  share.grants = {"team"};
  share.files = {{.id = "f", .path = "a.mov", .size = 1, .mod_time = 2, .version = "0123456789abcdef"}};
  ASSERT_TRUE(alice_->Publish(Limit(), team_->Addr("owner"), share));
  // The ID "s/1" is sent as a JSON field (see posted[1]), so its slash needs no escaping.
  ASSERT_TRUE(alice_->Unpublish(Limit(), team_->Addr("owner"), "s/1"));
  share.id = "refuse";
  auto refused = alice_->Publish(Limit(), team_->Addr("owner"), share);
  ASSERT_FALSE(refused);
  // The error is "HTTP <status>: " and the trimmed body, with no prefix from Publish.
  EXPECT_EQ(refused.error().Text(), "HTTP 403: share refuse belongs to bob");

  std::lock_guard lock(mu);
  // Three posts: the publish, the unpublish and the refused publish.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].first, "/v1/publish");
  EXPECT_EQ(posted[0].second.find("Secret"), std::string::npos) << posted[0].second;
  EXPECT_EQ(posted[0].second.find("\"root\""), std::string::npos) << posted[0].second;
  auto sent = json::Decode<team::PublishedShare>(posted[0].second);
  ASSERT_TRUE(sent);
  // Put back the first ID and drop root; apart from root, the sent share must match field for
  // field.
  share.id = "s1";
  share.root.clear();
  EXPECT_EQ(*sent, share);
  EXPECT_EQ(posted[1].first, "/v1/unpublish");
  EXPECT_EQ(posted[1].second, "{\"id\":\"s/1\"}");
}

TEST_P(ClientTest, TeamInfoAndCatalogAnswers) {
  std::mutex mu;
  std::vector<std::string> targets;
  std::string team_answer;
  // `status` and `team_answer` are shared with the handler thread; `set` changes both under `mu`.
  int status = 200;
  Stub([&](net::Request& req, net::ResponseWriter& w) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    if (status != 200) return (void)w.Send(status, " boom \n");
    if (req.path == "/v1/team") return (void)w.Send(200, team_answer, "application/json");
    w.Send(200, "{\"team\":\"Studio\",\"version\":42,\"members\":[],\"shares\":[]}\n", "application/json");
  });
  auto set = [&](int s, std::string answer = "") {
    std::lock_guard lock(mu);
    status = s;
    team_answer = std::move(answer);
  };
  const std::string host = team_->Addr("owner");

  set(200, "{\"team\":\"Studio\",\"me\":{\"slug\":\"alice\",\"display\":\"Alice\"}}\n");
  auto info = alice_->TeamInfo(Limit(), host);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, (team::TeamInfo{.team = "Studio", .me = {.slug = "alice", .display = "Alice"}}));
  set(200, "{\"team\":\"Studio\",\"me\":{}}");
  EXPECT_EQ(alice_->TeamInfo(Limit(), host).error().Text(), "team info: host didn't say who this device is");
  set(200, "{\"team\":");
  EXPECT_FALSE(alice_->TeamInfo(Limit(), host));
  set(500);
  EXPECT_EQ(alice_->TeamInfo(Limit(), host).error().Text(), "team info: HTTP 500: boom");

  set(200);
  // Calls 0–3 were team info, so this is target 4. With the last argument false, "/v1/catalog" is
  // sent without `since` even though 42 is passed; with true and 41, the request is
  // "/v1/catalog?since=41".
  auto now = alice_->Catalog(Limit(), host, 42, false);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->version, 42u);
  EXPECT_EQ(now->team, "Studio");
  ASSERT_TRUE(alice_->Catalog(Limit(), host, 41, true));
  set(403);
  EXPECT_EQ(alice_->Catalog(Limit(), host, 0, false).error().Text(), "catalog: HTTP 403: boom");
  std::lock_guard lock(mu);
  // At least seven targets: four team-info calls, then three catalog calls.
  ASSERT_GE(targets.size(), 7u);
  EXPECT_EQ(targets[4], "/v1/catalog");
  EXPECT_EQ(targets[5], "/v1/catalog?since=41");
}

// A member's own server, started without a Host, refuses team info with kNotHost.
TEST_P(ClientTest, AMembersServerIsNotTheTeamHost) {
  Shared shared("owner");
  Running owner(team_->Net("owner"), shared.index);
  auto info = alice_->TeamInfo(Limit(), team_->Addr("owner"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(kNotHost));
  EXPECT_EQ(info.error().Text(), "not the team host");
}

// 24 concurrent piece calls. The handler holds each request until `open`, so `inside` counts
// requests held at once and `most` its peak.
TEST_P(ClientTest, AtMostSixteenConnectionsToOneOwner) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  std::set<std::string> conns;
  Stub([&](net::Request& req, net::ResponseWriter& w) {
    std::unique_lock lock(mu);
    // Distinct remote addresses count the connections the client opened.
    conns.insert(req.remote_address);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Also wakes when the request's context ends, so a dropped request does not hold the handler
    // forever.
    cv.wait(lock, [&] { return open || req.ctx.Done(); });
    --inside;
    lock.unlock();
    w.Header().Set("X-Fwk-Hash", "h");
    w.Send(200, "ok");
  });
  std::vector<std::future<Result<sched::SourcePiece>>> calls;
  for (int i = 0; i < 24; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&, i] { return alice_->Piece(Limit(), team_->Addr("owner"), "s", "f", "v", i); }));
  }
  {
    std::unique_lock lock(mu);
    // Waits up to 20s for 16 requests to be held at the owner.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside == 16; }));
  }
  // Gives a 17th request time to arrive; `inside` must still be 16 afterwards.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inside, 16);
    // Releases the held requests; the other 8 calls then run as slots free up.
    open = true;
  }
  cv.notify_all();
  for (auto& c : calls) {
    auto got = c.get();
    EXPECT_TRUE(got) << got.error().Text();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 16);
  // No more than 16 distinct connections: the 8 later calls reused them.
  EXPECT_LE(conns.size(), 16u);
}

// Every test runs on both the loopback and the overlay network.
INSTANTIATE_TEST_SUITE_P(Networks, ClientTest, ::testing::Values(Kind::kLoopback, Kind::kOverlay), KindName);

}  // namespace
}  // namespace fwk::peer
