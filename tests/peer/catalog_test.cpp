// The catalog on the wire between real peer servers and clients: what a
// member already holds is not sent again (a changed share comes as the
// buckets of files that changed), answers are compressed for those that
// ask, and peers that know none of it still exchange whole catalogs.
#include <functional>

#include "base/json.h"
#include "helpers.h"
#include "net/compress.h"

namespace fwk::peer {
namespace {

using namespace testing;

team::PublishedShare Footage(const std::string& id, int files) {
  team::PublishedShare s;
  s.id = id;
  s.name = "Reel " + id;
  s.grants = {"team"};
  for (int i = 0; i < files; ++i) {
    std::string path = "frame_" + std::to_string(i) + ".dpx";
    s.files.push_back({.id = index::FileID(id, path), .path = path, .size = 1000 + i, .mod_time = i,
                       .version = "0123456789abcdef"});
  }
  return s;
}

// Everything but the fetch time, which differs on every answer.
void ExpectSame(team::Catalog a, team::Catalog b) {
  a.fetched = b.fetched = Time{};
  EXPECT_EQ(a, b);
}

class CatalogWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team_ = std::make_unique<Team>(Kind::kLoopback, std::vector<std::string>{"host", "alice", "bob"});
    auto store = team::HostStore::OpenHost(dir_.path / "host.json");
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->SetTeam("Studio"));
    ASSERT_TRUE(store_->AddMember("alice", "Alice"));
    ASSERT_TRUE(store_->AddMember("bob", "Bob"));
    host_ = std::make_shared<Host>(store_, team_->Net("host"));
    shared_ = std::make_unique<Shared>("host");
    server_ = std::make_unique<Running>(team_->Net("host"), shared_->index, host_);
    alice_ = NewClient(team_->Net("alice"));
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), Footage(id, 50)));
  }

  std::string HostAddr() { return team_->Addr("host"); }

  Result<net::ClientResponse> Raw(net::Headers headers) {
    net::ClientRequest req;
    req.url = "http://" + HostAddr() + "/v1/catalog";
    req.headers = std::move(headers);
    req.max_body = 16 * MiB;
    return alice_->HTTP().Do(Limit(), std::move(req));
  }

  TempDir dir_;
  std::unique_ptr<Team> team_;
  std::shared_ptr<team::HostStore> store_;
  std::shared_ptr<peer::Host> host_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Running> server_;
  std::shared_ptr<Client> alice_;
};

TEST_F(CatalogWireTest, AHeldShareIsNotSentAgainAndAChangedOneIs) {
  auto held = alice_->Catalog(Limit(), HostAddr(), 0, false);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->shares.size(), 3u);

  // Share b changes: one frame more.
  ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), Footage("b", 51)));

  // On the wire: a and c are marked held and carry no files, b comes whole.
  net::Headers h;
  h.Set(kHeldHeader, FormatHeld(*held));
  auto raw = Raw(h);
  ASSERT_TRUE(raw) << raw.error().Text();
  auto value = json::Parse(raw->body);
  ASSERT_TRUE(value) << raw->body;
  for (const auto& share : (*value)["shares"]) {
    bool changed = share["id"] == "b";
    EXPECT_EQ(share.contains("held"), !changed) << share["id"];
    EXPECT_EQ(share["files"].size(), changed ? 51u : 0u) << share["id"];
  }
  EXPECT_LT(raw->body.size(), json::Encode(*held).size() / 2);

  // Through the client the catalog is whole, as a fetch without it gives.
  auto full = alice_->Catalog(Limit(), HostAddr(), 0, false);
  auto rebuilt = alice_->Catalog(Limit(), HostAddr(), 0, false, &*held);
  ASSERT_TRUE(full && rebuilt) << (rebuilt ? full.error().Text() : rebuilt.error().Text());
  EXPECT_EQ(rebuilt->shares[1].files.size(), 51u);
  ExpectSame(*rebuilt, *full);
}

// A reel of a few thousand frames, held by alice, then changed on its owner.
class ReelDeltaTest : public CatalogWireTest {
 protected:
  static constexpr int kFrames = 3000;

  void SetUp() override {
    CatalogWireTest::SetUp();
    ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), Footage("r", kFrames)));
    auto held = alice_->Catalog(Limit(), HostAddr(), 0, false);
    ASSERT_TRUE(held) << held.error().Text();
    held_ = *held;
  }

  // The reel's entry in the answer to alice holding held_, as sent.
  json::Value Sent(bool delta) {
    net::Headers h;
    h.Set(kHeldHeader, FormatHeld(held_));
    if (delta) h.Set(kDeltaHeader, "buckets");
    auto raw = Raw(h);
    if (!raw) ADD_FAILURE() << raw.error().Text();
    last_size_ = raw ? raw->body.size() : 0;
    auto value = json::Parse(raw ? raw->body : "");
    if (!value) return {};
    for (const auto& share : (*value)["shares"]) {
      if (share["id"] == "r") return share;
    }
    return {};
  }

  // What alice rebuilds must be what a fetch of the whole catalog gives.
  void ExpectRebuilt() {
    auto full = alice_->Catalog(Limit(), HostAddr(), 0, false);
    auto rebuilt = alice_->Catalog(Limit(), HostAddr(), 0, false, &held_);
    ASSERT_TRUE(full && rebuilt) << (full ? rebuilt.error().Text() : full.error().Text());
    ExpectSame(*rebuilt, *full);
  }

  team::Catalog held_;
  size_t last_size_ = 0;
};

TEST_F(ReelDeltaTest, OneChangedFrameSendsOnlyItsBucket) {
  const size_t whole = json::Encode(held_).size();
  team::PublishedShare reel = Footage("r", kFrames);
  reel.files[1234].size += 1904;
  reel.files[1234].version = "fedcba9876543210";
  ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), reel));

  json::Value sent = Sent(true);
  ASSERT_TRUE(sent.contains("delta")) << sent.dump().substr(0, 300);
  const uint32_t buckets = BucketCount(kFrames);
  EXPECT_EQ(sent["delta"]["buckets"], buckets);
  EXPECT_EQ(sent["delta"]["changed"], json::Value::array({BucketOf(reel.files[1234].id, buckets)}));
  EXPECT_LT(sent["files"].size(), 2u * kFrames / buckets);
  EXPECT_LT(last_size_, whole / 20) << "the answer to one changed frame, of a catalog of " << whole << " bytes";
  ExpectRebuilt();
}

// Every kind of change merges to exactly the share the host has; a change
// of most of the share comes whole.
TEST_F(ReelDeltaTest, ChangesMergeExactly) {
  struct Case {
    std::string name;
    std::function<void(std::vector<team::FileEntry>&)> change;
    bool delta;
  } cases[] = {
      {"deleted", [](auto& files) { files.erase(files.begin() + 7, files.begin() + 10); }, true},
      {"renamed", [](auto& files) {
         team::FileEntry& f = files[42];
         f.path = "Shot 2/" + f.path;
         f.id = index::FileID("r", f.path);
       }, true},
      {"added", [](auto& files) {
         for (std::string path : {"a.dpx", "zz/b.dpx"}) {
           files.push_back({.id = index::FileID("r", path), .path = path, .size = 5, .mod_time = 1,
                            .version = "00000000000000ff"});
         }
       }, true},
      {"fewer buckets", [](auto& files) { files.resize(kFrames / 2); }, false},
      {"most changed", [](auto& files) {
         for (auto& f : files) f.mod_time += 1;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    team::PublishedShare reel = Footage("r", kFrames);
    c.change(reel.files);
    ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), reel));
    EXPECT_EQ(Sent(true).contains("delta"), c.delta);
    ExpectRebuilt();
    // Back to the frames alice holds.
    ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), Footage("r", kFrames)));
    auto again = alice_->Catalog(Limit(), HostAddr(), 0, false);
    ASSERT_TRUE(again);
    held_ = *again;
  }
}

// A member that does not ask for deltas, or a host that no longer knows the
// stamp held (it restarted), gets the changed share whole.
TEST_F(ReelDeltaTest, WithoutTheNegotiationOrTheStampTheShareComesWhole) {
  team::PublishedShare reel = Footage("r", kFrames);
  reel.files[5].size = 1;
  ASSERT_TRUE(alice_->Publish(Limit(), HostAddr(), reel));
  json::Value older = Sent(false);
  EXPECT_FALSE(older.contains("delta"));
  EXPECT_FALSE(older.contains("held"));
  EXPECT_EQ(older["files"].size(), size_t(kFrames));

  server_.reset();
  host_ = std::make_shared<Host>(store_, team_->Net("host"));
  server_ = std::make_unique<Running>(team_->Net("host"), shared_->index, host_);
  json::Value restarted = Sent(true);
  EXPECT_FALSE(restarted.contains("delta"));
  EXPECT_EQ(restarted["files"].size(), size_t(kFrames));
  ExpectRebuilt();
}

TEST_F(CatalogWireTest, ARequestWithoutTheNegotiationGetsThePlainWholeCatalog) {
  auto raw = Raw({});
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_FALSE(raw->headers.Has("Content-Encoding"));
  auto decoded = json::Decode<team::Catalog>(raw->body);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->shares.size(), 3u);
  for (const auto& share : decoded->shares) EXPECT_EQ(share.files.size(), 50u);
  EXPECT_EQ(raw->body.find("\"held\""), std::string::npos);
}

TEST_F(CatalogWireTest, AnswersAreCompressedOnlyWhenAccepted) {
  struct Case {
    std::string accept;
    bool gzip;
  } cases[] = {{"gzip", true}, {"deflate, gzip;q=0.5", true}, {"*", true},
               {"gzip;q=0", false}, {"identity", false}, {"*;q=0, br", false}};
  auto plain = Raw({});
  ASSERT_TRUE(plain);
  for (const Case& c : cases) {
    net::Headers h;
    h.Set("Accept-Encoding", c.accept);
    auto raw = Raw(h);
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(net::IsGzip(raw->headers), c.gzip) << c.accept;
    std::string body = raw->body;
    if (c.gzip) {
      EXPECT_LT(body.size(), plain->body.size() / 3) << c.accept;
      auto inflated = net::Gunzip(body, 16 * MiB);
      ASSERT_TRUE(inflated) << inflated.error().Text();
      body = *inflated;
    }
    auto a = json::Decode<team::Catalog>(body);
    auto b = json::Decode<team::Catalog>(plain->body);
    ASSERT_TRUE(a && b) << c.accept;
    ExpectSame(*a, *b);
  }
}

// A host that knows neither compression nor held shares: bob's computer
// answers the whole catalog as it is, whatever the request says.
TEST_F(CatalogWireTest, AHostThatIgnoresTheNegotiationStillGivesAWholeCatalog) {
  auto whole = alice_->Catalog(Limit(), HostAddr(), 0, false);
  ASSERT_TRUE(whole) << whole.error().Text();
  std::string body = json::Encode(*whole) + "\n";
  auto older = Running::Stub(team_->Net("bob"), [body](net::Request&, net::ResponseWriter& w) {
    w.Send(200, body, "application/json");
  });
  team::Catalog stale = *whole;
  for (auto& share : stale.shares) share.files.resize(1);
  auto got = alice_->Catalog(Limit(), team_->Addr("bob"), 0, false, &stale);
  ASSERT_TRUE(got) << got.error().Text();
  ExpectSame(*got, *whole);
}

TEST_F(CatalogWireTest, AShareMarkedHeldThatIsNotHeldIsAnError) {
  auto whole = alice_->Catalog(Limit(), HostAddr(), 0, false);
  ASSERT_TRUE(whole);
  // Listed as held, then gone from what the client is given to rebuild from.
  team::Catalog listed = *whole;
  auto liar = Running::Stub(team_->Net("bob"), [listed](net::Request&, net::ResponseWriter& w) {
    json::Ordered v = json::ToJson(listed);
    v["shares"][0]["held"] = true;
    v["shares"][0]["files"] = json::Ordered::array();
    w.Send(200, v.dump() + "\n", "application/json");
  });
  team::Catalog without_a = *whole;
  without_a.shares.erase(without_a.shares.begin());
  auto got = alice_->Catalog(Limit(), team_->Addr("bob"), 0, false, &without_a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "catalog: the host left out the files of share a, which this computer doesn't hold");
}

// A delta the client cannot take in is an error, never a share with files
// missing or left over.
TEST_F(CatalogWireTest, ADeltaThatDoesNotFitWhatIsHeldIsAnError) {
  auto whole = alice_->Catalog(Limit(), HostAddr(), 0, false);
  ASSERT_TRUE(whole);
  const team::PublishedShare& a = whole->shares[0];
  // Any count will do: the client takes the host's.
  const uint32_t buckets = 4;
  const uint32_t first = BucketOf(a.files[0].id, buckets);
  struct Case {
    std::string name;
    team::ShareDelta delta;
    std::string error;
  } cases[] = {
      {"unknown stamp", {.from = a.updated - std::chrono::seconds(1), .buckets = buckets, .changed = {first}},
       "sent as changes to a version this computer doesn't hold"},
      {"file outside", {.from = a.updated, .buckets = buckets, .changed = {(first + 1) % buckets}},
       "sent a file outside the buckets that changed"},
      {"bucket past the count", {.from = a.updated, .buckets = buckets, .changed = {buckets}},
       "sent as changes in a bucket past its " + std::to_string(buckets)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    team::Catalog listed = *whole;
    auto liar = Running::Stub(team_->Net("bob"), [&](net::Request&, net::ResponseWriter& w) {
      json::Ordered v = json::ToJson(listed);
      v["shares"][0]["files"] = json::ToJson(std::vector<team::FileEntry>{a.files[0]});
      v["shares"][0]["delta"] = json::ToJson(c.delta);
      w.Send(200, v.dump() + "\n", "application/json");
    });
    auto got = alice_->Catalog(Limit(), team_->Addr("bob"), 0, false, &*whole);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "catalog: share a: " + c.error);
  }
}

}  // namespace
}  // namespace fwk::peer
