// The host's coordination endpoints on the host's peer server, called by
// members through their own networks: who publishes, what is refused, and
// the catalog long poll.
#include <future>

#include "helpers.h"

namespace fwk::peer {
namespace {

using namespace testing;

// Each test runs on both network kinds. SetUp builds a four-computer team, a host record that
// lists only host, alice and bob, and a peer server on the host's computer that also answers the
// host's coordination endpoints. It also gives each of the other three computers a client on its
// own network.
class HostTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // carol is on the team network but not (or no longer) in the team record.
    team_ = std::make_unique<Team>(GetParam(), std::vector<std::string>{"host", "alice", "bob", "carol"});
    // The record is a new file in the fixture's own temporary folder, so every test starts from a
    // fresh record and its own version counter.
    auto store = team::HostStore::OpenHost(dir_.path / "host.json");
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->SetTeam("Studio"));
    // These display names are what TeamInfo later returns, for example "Alice" for the caller
    // alice.
    for (auto [slug, display] : {std::pair{"host", "Host"}, {"alice", "Alice"}, {"bob", "Bob"}}) {
      ASSERT_TRUE(store_->AddMember(slug, display));
    }
    // The Host shares store_ with the fixture, so changes a test makes directly through store_
    // (AddMember, RemoveMember) are what the endpoints see. NotifyPresence is how such a change
    // reaches waiting polls.
    host_ = std::make_shared<Host>(store_, team_->Net("host"));
    shared_ = std::make_unique<Shared>("host");
    // Passing host_ is what puts /v1/team, /v1/publish and /v1/catalog on port 7700; ServerTest's
    // server has no Host and answers /v1/team with 404.
    server_ = std::make_unique<Running>(team_->Net("host"), shared_->index, host_);
    // Each client is made on its member's own network, so the server knows the caller by the
    // network's identity for the connection, not by anything in the request.
    for (const char* slug : {"alice", "bob", "carol"}) clients_[slug] = NewClient(team_->Net(slug));
  }

  Client& C(const std::string& slug) { return *clients_.at(slug); }
  // Addr is the host's ip:7700, as the stored source "IP + :7700" and the catalog's source equal
  // to Addr show.
  std::string URL(const std::string& path) { return "http://" + team_->Addr("host") + path; }
  // Read straight from the record. Each accepted publish or unpublish raises it by one, and so
  // does a presence notice, while refused requests leave it as it was.
  uint64_t Version() { return store_->Get().version; }

  // A well-formed share with one file: the file's ID comes from index::FileID of the share ID and
  // the path, and its version is sixteen hex characters. The forgery cases start from this and
  // change one thing at a time.
  team::PublishedShare Share(std::string id, std::vector<std::string> grants = {"team"}) {
    team::PublishedShare s;
    s.id = std::move(id);
    s.name = "Footage " + s.id;
    s.grants = std::move(grants);
    s.files = {{.id = index::FileID(s.id, "a.mov"), .path = "a.mov", .size = 10, .mod_time = 1,
                .version = "0123456789abcdef"}};
    return s;
  }

  // A long poll from `slug` with the current version, still waiting.
  std::future<Result<team::Catalog>> Poll(const std::string& slug) {
    // since is taken before the request starts; a change landing in between would make the poll
    // answer at once and fail the 300ms check below.
    uint64_t since = Version();
    // With launch::async the poll runs on its own thread, and the returned future's destructor
    // waits for it, so a dropped future never leaves the call running.
    auto f = std::async(std::launch::async,
                        [this, slug, since] { return C(slug).Catalog(Limit(), team_->Addr("host"), since, true); });
    // No answer within 300ms shows the server holds a poll whose since is the current version
    // instead of answering it.
    EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "answered without a change";
    return f;
  }

  TempDir dir_;
  std::unique_ptr<Team> team_;
  std::shared_ptr<team::HostStore> store_;
  std::shared_ptr<Host> host_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Running> server_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
};

// The body claims another owner, a foreign source, a private root, presence and an unknown field.
// The host keeps only the share itself: the owner and source come from the caller's identity, the
// root is dropped, presence is not taken from the body, and the extra field is ignored.
TEST_P(HostTest, PublishStoresTheCallersSlugAndAddressWhateverTheBodySays) {
  std::string body = R"({"ID":"s1","name":"Footage","owner":"mallory","source":"6.6.6.6:7700",)"
                     R"("root":"/Users/alice/Secret","grants":["team"],"ownerOnline":true,"files":[],"extra":1})";
  // The key is spelled "ID" and still lands as share s1, so field names are matched without regard
  // to case.
  auto r = Get(C("alice"), URL("/v1/publish"), "POST", body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  // The reply is the record's new version as JSON, ending in a newline.
  EXPECT_EQ(r->body, "{\"version\":" + std::to_string(Version()) + "}\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  auto stored = store_->Get().shares.at("s1");
  EXPECT_EQ(stored.owner, "alice");
  EXPECT_EQ(stored.source, team_->IP("alice") + ":7700");
  EXPECT_EQ(stored.root, "");
  // The stored flag stays false whatever the body says; presence is worked out when a catalog is
  // served, where alice's share shows as online.
  EXPECT_FALSE(stored.owner_online);
  EXPECT_EQ(stored.name, "Footage");
}

TEST_P(HostTest, ASharesOwnerAloneMayReplaceOrWithdrawIt) {
  const std::string host = team_->Addr("host");
  ASSERT_TRUE(C("alice").Publish(Limit(), host, Share("s1")));
  // Republishing by the owner is accepted and still counts as a change: the version goes from v to
  // v+1.
  uint64_t v = Version();
  ASSERT_TRUE(C("alice").Publish(Limit(), host, Share("s1")));
  EXPECT_EQ(Version(), v + 1);

  v = Version();
  auto taken = C("bob").Publish(Limit(), host, Share("s1"));
  ASSERT_FALSE(taken);
  // The client's error text is "HTTP <status>: " followed by the server's body with its newline
  // trimmed.
  EXPECT_EQ(taken.error().Text(), "HTTP 403: share s1 belongs to alice");
  auto withdrawn = C("bob").Unpublish(Limit(), host, "s1");
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().Text(), "HTTP 403: share s1 belongs to alice");
  // Neither refused call touched the record, so the version is still v.
  EXPECT_EQ(Version(), v);
  EXPECT_EQ(store_->Get().shares.at("s1").owner, "alice");

  // Withdrawing a share that does not exist succeeds for any member and, being no change, leaves
  // the version alone.
  EXPECT_TRUE(C("bob").Unpublish(Limit(), host, "no-such-share"));
  EXPECT_EQ(Version(), v);
  // Sent raw with the key spelled "Id", which is matched like "ID" above; the reply to a
  // withdrawal is an empty JSON object.
  auto r = Get(C("alice"), URL("/v1/unpublish"), "POST", R"({"Id":"s1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}\n");
  EXPECT_EQ(Version(), v + 1);
  EXPECT_TRUE(store_->Get().shares.empty());
}

// Each case forges bob's share b0b from an honest copy. Every one must be refused with 403 before
// anything is stored, and the honest b0b must still go in at the end.
TEST_P(HostTest, RefusesEntriesThatCannotBeTheCallersOwnFiles) {
  const std::string host = team_->Addr("host");
  team::PublishedShare real = Share("a11ce");
  ASSERT_TRUE(C("alice").Publish(Limit(), host, real));
  // alice's file. Its ID is derived from share a11ce, so under b0b the same ID no longer matches
  // the one b0b's path gives.
  const team::FileEntry& theirs = real.files[0];
  // forge changes an honest share in place; error is the server's message without the "HTTP 403: "
  // prefix.
  struct Case {
    std::string name;
    std::function<void(team::PublishedShare&)> forge;
    std::string error;
  } cases[] = {
      {"another member's file ID, version and size",
       [&](team::PublishedShare& s) {
         s.files[0].id = theirs.id;
         s.files[0].version = theirs.version;
         s.files[0].size = theirs.size;
       },
       "share b0b: file \"a.mov\": its ID isn't the one its path gives"},
      {"another member's share ID", [&](team::PublishedShare& s) { s = Share("a11ce"); },
       "share a11ce belongs to alice"},
      {"a path that climbs out",
       [](team::PublishedShare& s) { s.files[0].id = index::FileID(s.id, s.files[0].path = "../a.mov"); },
       "share b0b: file \"../a.mov\": not a path inside the share"},
      {"an absolute path",
       [](team::PublishedShare& s) { s.files[0].id = index::FileID(s.id, s.files[0].path = "/etc/a.mov"); },
       "share b0b: file \"/etc/a.mov\": not a path inside the share"},
      {"a version that no scan gives", [](team::PublishedShare& s) { s.files[0].version = "v1"; },
       "share b0b: file \"a.mov\": bad version \"v1\""},
      {"a negative size", [](team::PublishedShare& s) { s.files[0].size = -1; },
       "share b0b: file \"a.mov\": negative size"},
      {"one file twice", [](team::PublishedShare& s) { s.files.push_back(s.files[0]); },
       "share b0b: file \"a.mov\": listed twice"},
  };
  // All seven refusals come before any write, so one version read covers the whole loop.
  uint64_t v = Version();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    team::PublishedShare forged = Share("b0b");
    // FileID is applied after the path is replaced, so the path cases fail on the path check
    // itself and not on a mismatched ID.
    c.forge(forged);
    auto published = C("bob").Publish(Limit(), host, forged);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().Text(), "HTTP 403: " + c.error);
  }
  EXPECT_EQ(Version(), v);
  EXPECT_EQ(store_->Get().shares.size(), 1u);
  // alice's entry is untouched even though the first case reused her file's ID, version and size.
  EXPECT_EQ(store_->Get().shares.at("a11ce").files, real.files);
  // The same share, honest, goes in.
  EXPECT_TRUE(C("bob").Publish(Limit(), host, Share("b0b")));
}

// Each body arrives in a well-formed HTTP request and must get 400 "bad body" as plain text. That
// covers non-JSON, a JSON list, a string where grants wants a list, no ID, two JSON values in a
// row, and an unpublish body of about 5000 bytes, past its 4096-byte limit.
TEST_P(HostTest, RefusesBadBodies) {
  struct Case {
    std::string name, path, body;
  } cases[] = {
      {"not JSON", "/v1/publish", "share please"},
      {"a list", "/v1/publish", "[1,2]"},
      {"a field of the wrong type", "/v1/publish", R"({"id":"s1","grants":"team"})"},
      {"no ID", "/v1/publish", R"({"name":"Footage"})"},
      {"two values", "/v1/publish", R"({"id":"s1"} {"id":"s2"})"},
      {"unpublish not JSON", "/v1/unpublish", "s1"},
      {"unpublish past 4096 bytes", "/v1/unpublish", R"({"id":"s1","pad":")" + std::string(5000, ' ') + "\"}"},
  };
  // None of the bad bodies may change the record.
  uint64_t v = Version();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(C("alice"), URL(c.path), "POST", c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "bad body\n");
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Version(), v);
}

// Membership is read from the host record, not from the network. carol was never in the record,
// and bob is removed partway through; both are on the team network the whole time.
TEST_P(HostTest, OnlyMembersOfTheTeamRecordAreAnswered) {
  const std::string host = team_->Addr("host");
  auto info = C("alice").TeamInfo(Limit(), host);
  ASSERT_TRUE(info) << info.error().Text();
  // TeamInfo names the team and the caller's own slug and display name as the record holds them.
  EXPECT_EQ(*info, (team::TeamInfo{.team = "Studio", .me = {.slug = "alice", .display = "Alice"}}));

  ASSERT_TRUE(C("bob").Publish(Limit(), host, Share("b1")));
  // A long poll that the removal itself ends gets no catalog either.
  auto waiting = Poll("bob");
  // NotifyPresence wakes bob's waiting poll, and its answer already reflects the removal: a 403 in
  // place of a catalog.
  ASSERT_TRUE(store_->RemoveMember("bob"));
  host_->NotifyPresence();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto last = waiting.get();
  ASSERT_FALSE(last);
  // Client::Catalog puts "catalog: " in front of the HTTP error.
  EXPECT_EQ(last.error().Text(), "catalog: HTTP 403: not a member of this team");
  uint64_t v = Version();
  // The never-listed member and the removed one are refused alike on every endpoint, with or
  // without since.
  for (const std::string slug : {"carol", "bob"}) {
    SCOPED_TRACE(slug);
    for (std::string path : {"/v1/team", "/v1/catalog", "/v1/catalog?since=0"}) {
      auto r = Get(C(slug), URL(path));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 403) << path;
      EXPECT_EQ(r->body, "not a member of this team\n") << path;
    }
    auto published = C(slug).Publish(Limit(), host, Share(slug + "-share"));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().Text(), "HTTP 403: not a member of this team");
    EXPECT_EQ(C(slug).TeamInfo(Limit(), host).error().Text(), "team info: HTTP 403: not a member of this team");
  }
  // v was read after the poll ended, so this shows the refused publishes changed nothing.
  EXPECT_EQ(Version(), v);
  EXPECT_EQ(store_->Get().shares.count("bob-share"), 0u);
}

// A catalog lists only shares the caller may see. bob sees alice's share granted to him, while
// alice sees both her own share and the host's share granted to her, each with its owner's current
// presence and never a root.
TEST_P(HostTest, ACatalogShowsWhatTheCallerMaySeeWithOwnersPresence) {
  const std::string host = team_->Addr("host");
  ASSERT_TRUE(C("alice").Publish(Limit(), host, Share("for-bob", {"bob"})));
  team::PublishedShare own = Share("for-alice", {"alice"});
  own.root = "/srv/footage";
  // The host publishes its own share in-process rather than over HTTP, and gives it a root the
  // catalog must never show.
  ASSERT_TRUE(host_->Publish("host", team_->Addr("host"), own));

  // since 0 with no waiting is answered at once.
  auto bobs = C("bob").Catalog(Limit(), host, 0, false);
  ASSERT_TRUE(bobs) << bobs.error().Text();
  ASSERT_EQ(bobs->shares.size(), 1u);
  EXPECT_EQ(bobs->shares[0].id, "for-bob");
  EXPECT_EQ(bobs->shares[0].owner, "alice");
  // The source is the address the host recorded for alice when she published.
  EXPECT_EQ(bobs->shares[0].source, team_->Addr("alice"));
  EXPECT_TRUE(bobs->shares[0].owner_online);
  EXPECT_EQ(bobs->version, Version());
  EXPECT_EQ(bobs->team, "Studio");

  auto raw = Get(C("alice"), URL("/v1/catalog"));
  ASSERT_TRUE(raw);
  auto alices = json::Decode<team::Catalog>(raw->body);
  ASSERT_TRUE(alices) << raw->body;
  ASSERT_EQ(alices->shares.size(), 2u);
  // The names are "Footage for-alice" and "Footage for-bob", so for-alice sorts first.
  EXPECT_EQ(alices->shares[0].id, "for-alice");  // sorted by name
  EXPECT_TRUE(alices->shares[0].owner_online);
  // The raw body is searched too, so neither the field nor the path can appear anywhere in it.
  EXPECT_EQ(raw->body.find("root"), std::string::npos) << raw->body;
  EXPECT_EQ(raw->body.find("/srv"), std::string::npos) << raw->body;

  // Alice's computer leaves the network: her share's owner is offline.
  clients_.erase("alice");
  // alice's client is dropped first, then her network is closed. Presence on the overlay can take
  // a while to change, hence polling for up to 15s.
  team_->Net("alice")->Close();
  EXPECT_TRUE(Eventually(
      [&] {
        auto c = C("bob").Catalog(Limit(), host, 0, false);
        return c && c->shares.size() == 1 && !c->shares[0].owner_online;
      },
      15s));
}

// Each case opens polls from alice and bob at the current version, makes one change, and expects
// both to wake with a version newer than before that equals the record's. The cases run in order:
// unpublish withdraws the s1 that the publish case added.
TEST_P(HostTest, ALongPollWakesAtOnceOnEveryKindOfChange) {
  const std::string host = team_->Addr("host");
  ASSERT_TRUE(C("alice").Publish(Limit(), host, Share("s0")));
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"publish", [&] { ASSERT_TRUE(C("bob").Publish(Limit(), host, Share("s1"))); }},
      {"unpublish", [&] { ASSERT_TRUE(C("bob").Unpublish(Limit(), host, "s1")); }},
      {"presence", [&] { host_->NotifyPresence(); }},
      {"invitation",
       [&] {
         // Adding a member alone is followed by NotifyPresence, which is what wakes the polls.
         ASSERT_TRUE(store_->AddMember("dave", "Dave"));
         host_->NotifyPresence();
       }},
      {"the host's own share", [&] { ASSERT_TRUE(host_->Publish("host", host, Share("h1"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before is read before the polls start, so any change the case makes must lift both answers
    // above it.
    uint64_t before = Version();
    auto a = Poll("alice");
    auto b = Poll("bob");
    c.change();
    for (auto* f : {&a, &b}) {
      ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
      auto got = f->get();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_GT(got->version, before);
      EXPECT_EQ(got->version, Version());
    }
  }
}

// since is parsed as an unsigned 64-bit number. "18446744073709551616" is one past the largest
// such value, and "+" followed by the current version is not taken as that version. Only the exact
// current version is held.
TEST_P(HostTest, SinceIsReadAsAnUnsignedNumber) {
  // Unreadable counts as 0 and past the range as the largest number;
  // neither is the current version, so both are answered at once.
  ASSERT_TRUE(host_->Publish("host", team_->Addr("host"), Share("h1")));
  const std::string now = std::to_string(Version());
  for (const std::string& since : std::vector<std::string>{"abc", "-1", "", "0", "18446744073709551616", "+" + now}) {
    SCOPED_TRACE(since);
    // [&] captures since by reference, which holds because the future is waited on within the same
    // iteration.
    auto f = std::async(std::launch::async, [&] { return Get(C("alice"), URL("/v1/catalog?since=" + since)); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    // The exact current version is held until NotifyPresence raises it.
    auto f = std::async(std::launch::async, [&] { return Get(C("alice"), URL("/v1/catalog?since=" + now)); });
    EXPECT_EQ(f.wait_for(500ms), std::future_status::timeout);
    host_->NotifyPresence();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Wait(ctx, since, limit) returns at once when since is not the current version, after the limit
// when it is, or as soon as ctx is canceled.
TEST_P(HostTest, WaitEndsAtTheLimitOrWithTheContext) {
  auto start = Clock::now();
  // This call returns at once, so the 200ms measured below comes from the second call alone.
  host_->Wait(Limit(), Version() + 1, 10s);  // not the current version
  host_->Wait(Limit(), Version(), 200ms);
  EXPECT_GE(Clock::now() - start, 200ms);
  Context ctx = Context::Background().WithCancel();
  // With a one-hour limit, only the cancel can end this wait within the test's 10s.
  auto waiting = std::async(std::launch::async, [&] { host_->Wait(ctx, Version(), 1h); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  ctx.Cancel();
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);

  // A long poll in progress ends with the server.
  auto poll =
      std::async(std::launch::async, [&] { return C("alice").Catalog(Limit(), team_->Addr("host"), Version(), true); });
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  // Stop closes the server and joins its thread, and the poll in progress ends with an error
  // instead of hanging.
  server_->Stop();
  EXPECT_FALSE(poll.get());
}

// KindName gives the suffix, so each test is reported once as Loopback and once as Overlay.
INSTANTIATE_TEST_SUITE_P(Networks, HostTest, ::testing::Values(Kind::kLoopback, Kind::kOverlay), KindName);

}  // namespace
}  // namespace fwk::peer
