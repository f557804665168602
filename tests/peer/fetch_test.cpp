// The fetch scheduler reading a member's view of another computer's file
// through the peer client, from the owner's real peer server: the bytes
// against the owner's file, a file edited on the owner's side, and an owner
// that goes away.
#include <atomic>
#include <mutex>

#include "helpers.h"
#include "piece/cache.h"
#include "sched/fetcher.h"

namespace fwk::peer {
namespace {

using namespace testing;

// Alice's fetcher reads through her peer client from the owner's real server, with a piece cache
// in a temporary directory.
class FetchTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    team_ = std::make_unique<Team>(GetParam(), std::vector<std::string>{"owner", "alice"});
    // The owner's share is granted to alice.
    shared_ = std::make_unique<Shared>("owner", std::vector<std::string>{"alice"});
    owner_ = std::make_unique<Running>(team_->Net("owner"), shared_->index);
    auto cache = piece::Cache::Open(cache_dir_.path / "pieces", 0);
    ASSERT_TRUE(cache) << cache.error().Text();
    cache_ = *cache;
    sched::Options o;
    o.workers = 8;
    // Only errors of kind kOffline count as offline for the scheduler.
    o.is_offline = [](const Error& e) { return e.Is(sched::kOffline); };
    // Called by the fetcher when a file changes; the recorded ref and error are read by the test
    // under `mu_`.
    o.on_changed = [this](const sched::FileRef& ref, const Error& e) {
      std::lock_guard lock(mu_);
      changed_.emplace_back(ref, e);
    };
    fetcher_ = sched::Fetcher::New(NewClient(team_->Net("alice")), cache_, o);
  }
  void TearDown() override {
    // If SetUp failed an assertion before creating the fetcher, there is nothing to close.
    if (fetcher_) fetcher_->Close();
  }

  // Until readahead has settled.
  void Drain() {
    // Polls every 20ms for up to 20s until nothing is queued or in flight.
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      auto st = fetcher_->Stats();
      if (st.queued == 0 && st.in_flight == 0) return;
    }
    FAIL() << "the scheduler never settled";
  }

  // The entry's ID, version and size, and the owner's address as the source.
  sched::FileRef Ref(const team::FileEntry& e) {
    return {.share = shared_->share.id,
            .file = e.id,
            .version = e.version,
            .size = e.size,
            .source = team_->Addr("owner"),
            .owner = "owner"};
  }

  std::unique_ptr<Team> team_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Running> owner_;
  TempDir cache_dir_;
  std::shared_ptr<piece::Cache> cache_;
  std::shared_ptr<sched::Fetcher> fetcher_;
  std::mutex mu_;
  std::vector<std::pair<sched::FileRef, Error>> changed_;
};

TEST_P(FetchTest, ReadsTheOwnersBytes) {
  // 13 MiB plus 4321 bytes. The cases cross a MiB boundary, span several MiB, read the tail and
  // read the whole file.
  Bytes bytes = Pattern(13 * MiB + 4321, 3);
  auto entry = shared_->Add("Card A/A001.mov", bytes);
  auto ref = Ref(entry);
  struct Case {
    int64_t off, len;
  } cases[] = {{0, 100}, {MiB - 10, 20}, {5 * MiB + 7, 3 * MiB}, {13 * MiB, 4321}, {0, 13 * MiB + 4321}};
  for (auto c : cases) {
    auto got = fetcher_->Read(Limit(), ref, c.off, c.len);
    ASSERT_TRUE(got) << c.off << "+" << c.len << ": " << got.error().Text();
    ASSERT_EQ(got->size(), size_t(c.len));
    EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin() + c.off)) << c.off << "+" << c.len;
  }
  // The file is fetched exactly once in total, despite overlapping reads and readahead.
  EXPECT_EQ(fetcher_->Stats().bytes_fetched, int64_t(bytes.size()));
  // Polled because the server's byte count may lag behind the client's reads.
  EXPECT_TRUE(Eventually([&] { return owner_->server().BytesServed() == int64_t(bytes.size()); }));
}

TEST_P(FetchTest, AFileEditedOnTheOwnersSideIsReportedWithItsNewVersion) {
  auto before = shared_->Add("clip.mov", Pattern(8 * MiB));
  auto ref = Ref(before);
  ASSERT_TRUE(fetcher_->Read(Limit(), ref, 0, 10));
  // Lets readahead settle so nothing is still in flight when the file is replaced.
  Drain();
  auto after = shared_->Add("clip.mov", Pattern(4 * MiB, 1));
  auto got = fetcher_->Read(Limit(), ref, 6 * MiB + 5, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(team::kFileChanged)) << got.error().Text();
  std::lock_guard lock(mu_);
  ASSERT_FALSE(changed_.empty());
  EXPECT_EQ(changed_[0].first.file, before.id);
  ASSERT_NE(changed_[0].second.Payload<team::ChangedFile>(), nullptr);
  // The reported change carries the new entry as it is now on the owner's side.
  EXPECT_EQ(changed_[0].second.Payload<team::ChangedFile>()->current, after);
}

TEST_P(FetchTest, AnOwnerThatGoesAwayIsMarkedDown) {
  auto entry = shared_->Add("clip.mov", Pattern(4 * MiB));
  auto ref = Ref(entry);
  ASSERT_TRUE(fetcher_->Read(Limit(), ref, 0, 10));
  Drain();
  // With the owner stopped, the blocking ensure fails as offline and the owner's address is marked
  // down.
  owner_->Stop();
  auto got = fetcher_->Ensure(Limit(), ref, 3, 3, sched::Priority::kBlocking);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(sched::kOffline)) << got.error().Text();
  EXPECT_TRUE(fetcher_->SourceDown(ref.source));
  // What was fetched before stays readable.
  EXPECT_TRUE(fetcher_->Read(Limit(), ref, 0, 10));
}

INSTANTIATE_TEST_SUITE_P(Networks, FetchTest, ::testing::Values(Kind::kLoopback, Kind::kOverlay), KindName);

}  // namespace
}  // namespace fwk::peer
