// The scheduler over a source of real files: what reads return, one fetch per
// piece, the order jobs are served in, readahead windows, failures, owners
// marked down, and Close.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "helpers.h"

namespace fwk::sched {
namespace {

using namespace testing;

// The peer client's offline error, as the daemon's IsOffline recognises it.
const ErrorId kNetDown{"the owner's computer is offline"};

bool NetDown(const Error& e) { return e.Is(kNetDown); }

Bytes Slice(const Bytes& all, int64_t off, int64_t len) {
  if (off >= int64_t(all.size())) return {};
  len = std::min<int64_t>(len, int64_t(all.size()) - off);
  return Bytes(all.begin() + off, all.begin() + off + len);
}

TEST_F(FetcherTest, ReadReturnsTheRangeCutAtTheEnd) {
  Start();
  const int64_t size = 3 * MiB + 12345;
  FileRef ref = MakeFile("f", size);
  Bytes all = Slurp(root_ / "files" / "f");
  struct Case {
    int64_t off, len;
  };
  for (Case c : {Case{0, 10}, Case{MiB - 5, 10}, Case{5, 2 * MiB + 7}, Case{3 * MiB, 12345},
                 Case{size - 100, 1000}, Case{size, 10}, Case{size + 1, 10}, Case{7, 0}, Case{7, -1},
                 Case{0, size}}) {
    auto got = fetcher_->Read(Context::Background(), ref, c.off, c.len);
    ASSERT_TRUE(got) << c.off << "+" << c.len << ": " << got.error().Text();
    EXPECT_TRUE(*got == Slice(all, c.off, std::max<int64_t>(c.len, 0))) << c.off << "+" << c.len;
  }
  EXPECT_FALSE(fetcher_->Read(Context::Background(), ref, -1, 10));
  Drain();
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(source_->Count("f", i), 1) << "piece " << i;
  Stats s = fetcher_->Stats();
  EXPECT_EQ(s.pieces_fetched, 4);
  EXPECT_EQ(s.bytes_fetched, size);
}

// The owner's file grew past what the catalog says: the short last piece
// comes longer, the cached version grows to take it, and the catalog's next
// size reads on without fetching it again.
TEST_F(FetcherTest, APieceOfAFileThatGrewGrowsTheCachedVersion) {
  Start();
  const int64_t size = MiB + 1000;
  FileRef ref = MakeFile("g", size);
  {
    std::ofstream more(root_ / "files" / "g", std::ios::binary | std::ios::app);
    more << std::string(MiB, 'x');
  }
  Bytes all = Slurp(root_ / "files" / "g");
  auto got = fetcher_->Read(Context::Background(), ref, 0, size);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == Slice(all, 0, size));
  Drain();
  FileRef grown = ref;
  grown.size = int64_t(all.size());
  EXPECT_EQ(CacheFile(ref)->Size(), grown.size);
  auto more = fetcher_->Read(Context::Background(), grown, 0, grown.size);
  ASSERT_TRUE(more) << more.error().Text();
  EXPECT_TRUE(*more == all);
  Drain();
  for (int64_t i : {0, 1}) EXPECT_EQ(source_->Count("g", i), 1) << "piece " << i;
}

// Every share's own bytes, whatever file ID and version they are asked for by.
class PerShare : public Source {
 public:
  explicit PerShare(std::map<std::string, Bytes> bytes) : bytes_(std::move(bytes)) {}
  Result<SourcePiece> Piece(const Context&, std::string_view, std::string_view share, std::string_view,
                            std::string_view, int64_t index) override {
    const Bytes& all = bytes_.at(std::string(share));
    Bytes piece = Slice(all, index * MiB, MiB);
    SourcePiece p{.data = RawBytes(piece.begin(), piece.end()), .hash = {}};
    p.hash = piece::Hash(p.data);
    return p;
  }

 private:
  const std::map<std::string, Bytes> bytes_;
};

TEST_F(FetcherTest, OneOwnersPiecesNeverStandInForAnothersFile) {
  // A decoy that carries the real file's ID, version and size, from another
  // member's share: each read gets its owner's bytes.
  const int64_t size = 3 * MiB + 5;
  Bytes real(size_t(size), 'r'), decoy(size_t(size), 'd');
  auto source = std::make_shared<PerShare>(std::map<std::string, Bytes>{{"ana-share", real}, {"bob-share", decoy}});
  fetcher_ = Fetcher::New(source, cache_, {});
  FileRef theirs{.share = "ana-share", .file = "f", .version = "v1", .size = size, .source = kOwner, .owner = "ana"};
  FileRef forged = theirs;
  forged.share = "bob-share";
  forged.owner = "bob";
  FileRef other_share = theirs;
  other_share.share = "bob-share";
  auto got = fetcher_->Read(Context::Background(), forged, 0, size);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == decoy);
  for (const FileRef& ref : {theirs, other_share}) {
    got = fetcher_->Read(Context::Background(), ref, 0, size);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == (ref.share == "ana-share" ? real : decoy)) << ref.Key().Text();
  }
}

TEST_F(FetcherTest, TwoReadersOfOneMissingPieceFetchItOnce) {
  Start();
  FileRef ref = MakeFile("f", 8 * MiB);
  source_->SetDelay(300ms);
  Result<Bytes> a, b;
  {
    std::jthread ta([&] { a = fetcher_->Read(Context::Background(), ref, 5 * MiB + 10, 1000); });
    std::jthread tb([&] { b = fetcher_->Read(Context::Background(), ref, 5 * MiB + 10, 1000); });
  }
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, Slice(Slurp(root_ / "files" / "f"), 5 * MiB + 10, 1000));
  Drain();
  EXPECT_EQ(source_->Count("f", 5), 1);
}

TEST_F(FetcherTest, ReadPromotesQueuedReadaheadAndDropsStale) {
  Start({.workers = 1});
  FileRef ref = MakeFile("f", 10 * MiB);
  source_->Hold();
  fetcher_->Prefetch(ref, 0, 3, Priority::kReadahead);
  ASSERT_TRUE(source_->AwaitActive(1));  // piece 0 holds the only worker
  fetcher_->Prefetch(ref, 5, 6, Priority::kReadahead);
  ASSERT_EQ(fetcher_->Stats().queued, 5);

  // Needs pieces 4 (new) and 5 (queued as readahead); its own readahead runs
  // to 7.5 MiB, renewing 6 and adding 7. Pieces 1-3 are behind the reader now.
  Result<Bytes> got;
  std::jthread reader([&] { got = fetcher_->Read(Context::Background(), ref, 4 * MiB + MiB / 2, MiB); });
  for (auto until = Clock::now() + 20s; fetcher_->Stats().queued < 7 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fetcher_->Stats().queued, 7);
  source_->Release();
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Slice(Slurp(root_ / "files" / "f"), 4 * MiB + MiB / 2, MiB));
  Drain();
  EXPECT_EQ(source_->Calls("f"), (std::vector<int64_t>{0, 4, 5, 6, 7}));
  EXPECT_EQ(fetcher_->Stats().queued, 0);
}

TEST_F(FetcherTest, FillRunsBehindReads) {
  Start({.workers = 1});
  FileRef pinned = MakeFile("pinned", 6 * MiB);
  FileRef clip = MakeFile("clip", MiB);
  source_->Hold();
  fetcher_->Fill(pinned);
  ASSERT_TRUE(source_->AwaitActive(1));
  EXPECT_EQ(fetcher_->Stats().queued, 5);
  EXPECT_EQ(fetcher_->Stats().in_flight, 1);

  Result<Bytes> got;
  std::jthread reader([&] { got = fetcher_->Read(Context::Background(), clip, 0, 100); });
  for (auto until = Clock::now() + 20s; fetcher_->Stats().queued < 6 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  source_->Release();
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  Drain();
  EXPECT_EQ(source_->Calls("clip"), (std::vector<int64_t>{0}));
  EXPECT_EQ(source_->Calls("pinned"), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  std::vector<Stored> stored = TakeStored();
  ASSERT_EQ(stored.size(), 7u);
  // Served right after the piece that was already in flight.
  EXPECT_EQ(stored[1].file, "clip");
  EXPECT_EQ(stored[1].pri, Priority::kBlocking);
  for (const Stored& s : stored) {
    if (s.file == "pinned") {
      EXPECT_EQ(s.pri, Priority::kBackground) << s.index;
    }
  }
  EXPECT_TRUE(CacheFile(pinned)->Missing(0, 5).empty());
  Stats s = fetcher_->Stats();
  EXPECT_EQ(s.pieces_fetched, 7);
  EXPECT_EQ(s.bytes_fetched, 7 * MiB);
}

// Each read is followed by its readahead, checked once the fetcher is idle:
// pieces [offset + length, end) are cached and the piece after end is not.
struct Step {
  int64_t off, len;
  int64_t end;
};
struct WindowCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowTest : public FetcherTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, ReadaheadEnd) {
  Start();
  FileRef ref = MakeFile("f", 48 * MiB);
  auto file = CacheFile(ref);
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "read " << s.off / double(MiB) << " MiB + " << s.len / double(MiB));
    auto got = fetcher_->Read(Context::Background(), ref, s.off, s.len);
    ASSERT_TRUE(got) << got.error().Text();
    Drain();
    EXPECT_TRUE(file->Missing((s.off + s.len) / MiB, (s.end - 1) / MiB).empty());
    EXPECT_FALSE(file->Has((s.end - 1) / MiB + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowTest,
    ::testing::Values(
        // 2, 4, 8, 8 MiB; a read far away starts over at 2, then grows again.
        WindowCase{"DoublesToTheLargest",
                   {{0, MiB, 3 * MiB},
                    {MiB, MiB, 6 * MiB},
                    {2 * MiB, MiB, 11 * MiB},
                    {3 * MiB, MiB, 12 * MiB},
                    {30 * MiB, MiB, 33 * MiB},
                    {31 * MiB, MiB, 36 * MiB}}},
        WindowCase{"ThreeMiBPastTheEndIsASeek",
                   {{0, MiB, 3 * MiB}, {MiB, MiB, 6 * MiB}, {5 * MiB, MiB, 8 * MiB}}},
        WindowCase{"TwoMiBPastTheEndIsSequential",
                   {{0, MiB, 3 * MiB}, {MiB, MiB, 6 * MiB}, {4 * MiB, MiB, 13 * MiB}}},
        WindowCase{"OneMiBBackIsSequential", {{0, 2 * MiB, 4 * MiB}, {MiB, MiB, 6 * MiB}}},
        WindowCase{"EndsAtTheEndOfTheFile", {{44 * MiB, MiB, 47 * MiB}, {45 * MiB, 3 * MiB, 48 * MiB}}}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  Serve serve = Serve::kGood;
  std::optional<Error> failure{};
  const ErrorId* want_id = nullptr;
  std::string want_text;
  bool changed = false;  // OnChanged fires
  bool down = false;     // the owner is marked down
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public FetcherTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsTheReadAndForgetsTheJob) {
  const FailureCase& c = GetParam();
  std::mutex mu;
  std::vector<std::pair<std::string, Error>> changed;
  Start({.workers = 1, .is_offline = NetDown, .on_changed = [&](const FileRef& ref, const Error& err) {
           std::lock_guard lk(mu);
           changed.emplace_back(ref.file, err);
         }});
  FileRef ref = MakeFile("f", 8 * MiB);
  // The first read settles the layout, so that only the reads below fetch.
  ASSERT_TRUE(fetcher_->Read(Context::Background(), ref, 0, 10));
  Drain();
  source_->SetServe(c.serve);
  source_->SetFailure(c.failure);

  auto got = fetcher_->Read(Context::Background(), ref, 5 * MiB + 10, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), c.want_text);
  if (c.want_id != nullptr) {
    EXPECT_TRUE(got.error().Is(*c.want_id));
  }
  EXPECT_EQ(fetcher_->SourceDown(kOwner), c.down);
  Drain();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(!changed.empty(), c.changed);
    for (const auto& [file, err] : changed) {
      EXPECT_EQ(file, "f");
      EXPECT_TRUE(err.Is(team::kFileChanged));
    }
  }
  EXPECT_EQ(source_->Count("f", 5), 1);

  // Nothing retries inside; the next read asks again.
  source_->SetServe(Serve::kGood);
  source_->SetFailure(std::nullopt);
  fetcher_->MarkSourceUp(kOwner);
  got = fetcher_->Read(Context::Background(), ref, 5 * MiB + 10, 100);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(source_->Count("f", 5), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{.name = "NoHash", .serve = Serve::kNoHash, .want_id = &kNoHash,
                    .want_text = "piece arrived without a hash"},
        FailureCase{.name = "WrongHash", .serve = Serve::kBadHash, .want_id = &piece::kHashMismatch,
                    .want_text = "piece 5: piece hash mismatch"},
        FailureCase{.name = "WrongLength", .serve = Serve::kShort,
                    .want_text = "piece 5: got 1048575 bytes, want 1048576"},
        FailureCase{.name = "FileChanged", .failure = Wrap("piece 5", Error(team::kFileChanged)),
                    .want_id = &team::kFileChanged, .want_text = "piece 5: the file changed on the owner's computer",
                    .changed = true},
        FailureCase{.name = "OwnerUnreachable", .failure = Wrap("dial", Error(kNetDown)), .want_id = &kNetDown,
                    .want_text = "dial: the owner's computer is offline", .down = true},
        // Unreachable wins: a catalog refresh could not reach the owner either.
        FailureCase{.name = "ChangedButUnreachable",
                    .failure = Error(kNetDown).WithCause(Error(team::kFileChanged)), .want_id = &kNetDown,
                    .want_text = "the owner's computer is offline", .down = true},
        FailureCase{.name = "OtherError", .failure = Error("piece 5: HTTP 500: boom"),
                    .want_text = "piece 5: HTTP 500: boom"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetcherTest, UnreachableOwnerIsDownForFiveSeconds) {
  // Time stands still unless the test moves it; the fetcher may outlive this body.
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
  Start({.is_offline = NetDown, .now = [now] { return now->load(); }});
  FileRef a = MakeFile("a", 8 * MiB), b = MakeFile("b", 2 * MiB), c = MakeFile("c", 2 * MiB);
  FileRef elsewhere = MakeFile("elsewhere", 2 * MiB);
  elsewhere.source = "100.64.0.3:7700";
  // Settles a's layout first, so that the failing read below is the first to fail.
  ASSERT_TRUE(fetcher_->Read(Context::Background(), a, 0, 10));
  Drain();

  source_->SetFailure(Wrap("dial", Error(kNetDown)));
  auto got = fetcher_->Read(Context::Background(), a, 5 * MiB, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNetDown));
  EXPECT_TRUE(fetcher_->SourceDown(kOwner));
  source_->SetFailure(std::nullopt);
  Drain();

  // Fails at once with the scheduler's own error, and asks nobody.
  got = fetcher_->Read(Context::Background(), b, 0, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kOffline));
  EXPECT_FALSE(got.error().Is(kNetDown));
  EXPECT_EQ(got.error().Text(), "the owner's computer is offline");
  EXPECT_FALSE(fetcher_->Ensure(Context::Background(), b, 1, 1, Priority::kIndex));
  fetcher_->Prefetch(b, 0, 1, Priority::kReadahead);
  fetcher_->Fill(b);
  EXPECT_EQ(fetcher_->Stats().queued, 0);
  EXPECT_TRUE(source_->Calls("b").empty());
  // Other owners are not affected.
  EXPECT_FALSE(fetcher_->SourceDown(elsewhere.source));
  EXPECT_TRUE(fetcher_->Read(Context::Background(), elsewhere, 0, 10));

  fetcher_->MarkSourceUp(kOwner);
  EXPECT_FALSE(fetcher_->SourceDown(kOwner));
  EXPECT_TRUE(fetcher_->Read(Context::Background(), b, 0, 10));

  source_->SetFailure(Wrap("dial", Error(kNetDown)));
  EXPECT_FALSE(fetcher_->Read(Context::Background(), c, 0, 10));
  source_->SetFailure(std::nullopt);
  Drain();
  EXPECT_TRUE(fetcher_->SourceDown(kOwner));
  *now = now->load() + 5s - 1ns;
  EXPECT_TRUE(fetcher_->SourceDown(kOwner));
  *now = now->load() + 1ns;
  EXPECT_FALSE(fetcher_->SourceDown(kOwner));
  got = fetcher_->Read(Context::Background(), c, 0, 10);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Slice(Slurp(root_ / "files" / "c"), 0, 10));
}

TEST_F(FetcherTest, ReaderThatGivesUpLeavesTheFetchRunning) {
  Start();
  FileRef ref = MakeFile("f", 4 * MiB);
  source_->Hold();
  auto got = fetcher_->Read(Context::Background().WithTimeout(100ms), ref, 3 * MiB, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kDeadlineExceeded));
  EXPECT_GE(fetcher_->Stats().in_flight, 1);
  source_->Release();
  Drain();
  EXPECT_TRUE(CacheFile(ref)->Has(3));
  EXPECT_EQ(source_->Count("f", 3), 1);
}

TEST_F(FetcherTest, CloseWakesEveryWaiterAndEndsEveryThread) {
  // The deadline timer lives for the whole process; start it before counting.
  Context warm = Context::Background().WithTimeout(std::chrono::hours(1));
  const int before = Threads();
  Start({.workers = 2});
  FileRef ref = MakeFile("f", 8 * MiB);
  ASSERT_TRUE(fetcher_->Read(Context::Background(), ref, 0, 10));
  Drain();

  // Held fetches end only when their context does: Close must cancel them.
  source_->Hold();
  std::vector<Result<Bytes>> got(4);
  std::vector<Status> ensured(1);
  {
    std::vector<std::jthread> waiters;
    for (int k = 0; k < 4; ++k) {
      waiters.emplace_back([&, k] { got[size_t(k)] = fetcher_->Read(Context::Background(), ref, (3 + k) * MiB, 10); });
    }
    waiters.emplace_back([&] { ensured[0] = fetcher_->Ensure(Context::Background(), ref, 7, 7, Priority::kBackground); });
    ASSERT_TRUE(source_->AwaitActive(2));
    for (auto until = Clock::now() + 20s; fetcher_->Stats().queued < 3 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    fetcher_->Close();
  }
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kClosed));
    EXPECT_EQ(r.error().Text(), "fetcher closed");
  }
  ASSERT_FALSE(ensured[0]);
  EXPECT_TRUE(ensured[0].error().Is(kClosed));
  EXPECT_EQ(Threads(), before);
  // Fetches in flight were cancelled, not left to their time limit.
  std::vector<Error> ended = source_->Ended();
  EXPECT_EQ(ended.size(), 2u);
  for (const Error& e : ended) EXPECT_TRUE(e.Is(kCanceled)) << e.Text();

  // Cached pieces stay readable; missing ones fail instead of queueing.
  auto cached = fetcher_->Read(Context::Background(), ref, 0, 10);
  ASSERT_TRUE(cached) << cached.error().Text();
  auto missing = fetcher_->Read(Context::Background(), ref, 7 * MiB, 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kClosed));
  EXPECT_EQ(fetcher_->Stats().queued, 0);
}

TEST_F(FetcherTest, EvictsEvery32PiecesSparingTheFileThatCompletedThem) {
  auto c = piece::Cache::Open(root_ / "small", 8 * MiB);
  ASSERT_TRUE(c);
  cache_ = *c;
  Start();
  FileRef old = MakeFile("old", 16 * MiB), current = MakeFile("current", 16 * MiB);
  fetcher_->Fill(old);
  Drain();
  fetcher_->Fill(current);
  Drain();
  // The 32nd piece belongs to `current`: `old` goes, `current` stays though
  // it alone exceeds the capacity.
  auto until = Clock::now() + 20s;
  while (cache_->Usage() != 16 * MiB && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cache_->Usage(), 16 * MiB);
  EXPECT_TRUE(CacheFile(current)->Missing(0, 15).empty());
  EXPECT_EQ(CacheFile(old)->Present().pieces, 0);
}

}  // namespace
}  // namespace fwk::sched

namespace fwk::sched {
namespace {

using namespace testing;

// After an unclean stop the cache on disk may hold anything: bytes that
// changed under it, or a bitmap that claims a piece whose bytes never made
// it. A restarted reader must get the owner's bytes and fetch those pieces
// again, while the pieces that check out are not fetched twice.
TEST_F(FetcherTest, AfterAnUncleanStopBadPiecesAreFetchedAgain) {
  struct Case {
    const char* name;
    // What happens to the cache folder while nothing runs.
    std::function<void(const fs::path& base)> damage;
    std::set<int64_t> fetched_again;
  };
  const std::vector<Case> cases{
      {"corrupt bytes of a stored piece",
       [](const fs::path& base) {
         std::fstream data(base.string() + ".data", std::ios::in | std::ios::out | std::ios::binary);
         data.seekp(MiB + 4096);
         data.put('\x5a').put('\xa5');
       },
       {1, 3, 4}},
      {"a bitmap claiming a piece never written",
       [](const fs::path& base) {
         std::fstream bits(base.string() + ".bits", std::ios::in | std::ios::out | std::ios::binary);
         char b = 0;
         bits.get(b);
         bits.seekp(0);
         bits.put(char(b | 0x08));
       },
       {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("f") + std::to_string(&c - cases.data());
    FileRef ref = MakeFile(id, 5 * MiB - 77);
    Bytes all = Slurp(root_ / "files" / id);
    cache_.reset();
    // A run that stores pieces 0 to 2, saves its bitmap and dies without
    // closing the cache.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto cache = piece::Cache::Open(root_ / "cache", 0);
      if (!cache) _exit(2);
      auto fetcher = Fetcher::New(source_, *cache, {});
      if (!fetcher->Ensure(Context::Background(), ref, 0, 2, Priority::kBlocking)) _exit(3);
      auto file = (*cache)->File(ref.Key(), ref.size);
      if (!file || !(*file)->Flush()) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    c.damage(root_ / "cache" / ("owner_s1_" + id + "_v1"));

    auto reopened = piece::Cache::Open(root_ / "cache", 0);
    ASSERT_TRUE(reopened);
    cache_ = *reopened;
    Start();
    auto got = fetcher_->Read(Context::Background(), ref, 0, ref.size);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == all);
    Drain();
    for (int64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(source_->Count(id, i), c.fetched_again.contains(i) ? 1 : 0) << "piece " << i;
    }
    fetcher_->Close();
    fetcher_.reset();
  }
}

}  // namespace
}  // namespace fwk::sched
