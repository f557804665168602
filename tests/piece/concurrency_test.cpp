// Several threads on one cache: what each sees must stay true, and what is
// left on disk must hold only correct pieces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "helpers.h"
#include "piece/cache.h"

namespace fwk::piece {
namespace {

using testing::CacheFixture;
using testing::Content;
using testing::K;
namespace fs = std::filesystem;

// One megabyte here is exactly one piece, so pos / MiB below is a piece index and offsets in MiB
// land on piece boundaries.
constexpr int64_t MiB = kPieceSize;

using ConcurrencyTest = CacheFixture;

// Every piece of the file that claims to be present holds its own bytes.
void ExpectPresentPiecesCorrect(File& f) {
  for (int64_t i = 0; i < f.Pieces(); ++i) {
    if (!f.Has(i)) continue;
    // PieceLength sizes the buffer to piece i's own length, so the last, possibly shorter, piece
    // is read whole and compared with Content of the same length.
    Bytes buf(size_t(PieceLength(f.Size(), i)));
    auto n = f.ReadAt(buf, i * kPieceSize);
    ASSERT_TRUE(n) << n.error().Text();
    // Content recomputes the expected bytes from the file ID, size and index, so the check needs
    // nothing the writers kept.
    EXPECT_EQ(Hash(buf), Hash(Content(f.Key().file_id, f.Size(), i))) << "piece " << i;
  }
}

// Eight threads ask for the same key at once, and all must get back the very same shared File.
TEST_F(ConcurrencyTest, OneFilePerKeyUnderRace) {
  std::vector<std::shared_ptr<File>> got(8);
  std::vector<std::jthread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      auto f = cache_->File(K("same", "v1"), 5 * MiB);
      // A failed lookup leaves its slot null, which then fails the comparison with got[0].
      if (f) g = *f;
    });
  }
  // Clearing the vector destroys the jthreads, which joins them before any result is read.
  threads.clear();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(ConcurrencyTest, RacingPutsOfOnePieceKeepOneWhole) {
  // Unchecked puts of different bytes: one wins whole, and once a put has
  // returned, the piece never changes again.
  const int64_t size = MiB;
  for (int round = 0; round < 5; ++round) {
    auto f = Open(fmt::format("f{}", round), size);
    std::vector<Bytes> versions, seen(4);
    // Different IDs give four different byte strings of the same length for piece 0.
    for (int k = 0; k < 4; ++k) versions.push_back(Content(fmt::format("v{}", k), size, 0));
    {
      std::vector<std::jthread> threads;
      for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
          EXPECT_TRUE(f->Put(0, versions[k], ""));
          seen[k].resize(size);
          // Each thread reads back right after its own Put returns; all four must later equal the
          // final bytes, so nothing changed the piece after the first return.
          EXPECT_TRUE(f->ReadAt(seen[k], 0));
        });
      }
    }
    Bytes buf(size);
    ASSERT_TRUE(f->ReadAt(buf, 0));
    // Exactly one version matching shows the stored piece is one whole put, not a mix of several.
    EXPECT_EQ(std::count(versions.begin(), versions.end(), buf), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), buf), 4);
    EXPECT_EQ(f->Present(), (Presence{1, size}));
  }
}

TEST_F(ConcurrencyTest, WritersReadersAndEvictionAgree) {
  // The capacity is half the hot file's size, yet the file is expected to end complete because it
  // is pinned.
  Reopen(6 * MiB);
  // 12 MiB + 777 makes 13 pieces, the last one 777 bytes long.
  const int64_t size = 12 * MiB + 777;
  auto hot = Open("hot", size);
  hot->SetPinned(true);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers, others;

  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::vector<int64_t> order(size_t(hot->Pieces()));
      std::iota(order.begin(), order.end(), 0);
      // Each writer shuffles all indices with its own seed, so writers collide on the same pieces
      // in different orders, and every checked Put must still succeed.
      std::shuffle(order.begin(), order.end(), std::mt19937(w));
      for (int64_t i : order) {
        Bytes b = Content("hot", size, i);
        Status s = hot->Put(i, b, Hash(b));
        EXPECT_TRUE(s) << s.error().Text();
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    others.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!stop) {
        int64_t off = std::uniform_int_distribution<int64_t>(0, size - 1)(rng);
        // Up to 3 MiB at a random offset spans as many as four pieces.
        Bytes buf(size_t(std::uniform_int_distribution<int64_t>(1, 3 * MiB)(rng)));
        auto n = hot->ReadAt(buf, off);
        if (!n) {
          // A read over pieces not yet written may only fail as not cached.
          EXPECT_TRUE(n.error().Is(kNotCached)) << n.error().Text();
          continue;
        }
        // Walks the returned bytes one piece at a time; pos jumps to the next piece boundary.
        // Example: off = 1.5 MiB with 1 MiB returned checks piece 1 from 1.5 to 2 MiB, then piece
        // 2 from 2 to 2.5 MiB.
        for (int64_t pos = off; pos < off + int64_t(*n); pos = (pos / MiB + 1) * MiB) {
          int64_t i = pos / MiB;
          Bytes want = Content("hot", size, i);
          // A segment ends at whichever comes first, the end of the read or the end of piece i.
          int64_t end = std::min<int64_t>(off + int64_t(*n), (i + 1) * MiB);
          ASSERT_TRUE(std::equal(buf.begin() + (pos - off), buf.begin() + (end - off), want.begin() + (pos - i * MiB)))
              << "read at " << off << " differs in piece " << i;
        }
      }
    });
  }
  // Other files come and go around the pinned one.
  others.emplace_back([&] {
    // Cycles through three cold files of 2 MiB + 1 bytes, three pieces each, so capacity pressure
    // keeps dropping and recreating them.
    for (int64_t k = 0; !stop; ++k) {
      std::string id = "cold" + std::to_string(k % 3);
      auto f = cache_->File(K(id, "v1"), 2 * MiB + 1);
      ASSERT_TRUE(f) << f.error().Text();
      for (int64_t i = 0; i < 3; ++i) {
        Bytes b = Content(id, 2 * MiB + 1, i);
        Status s = (*f)->Put(i, b, Hash(b));
        if (!s) {
          EXPECT_TRUE(s.error().Is(kEvicted)) << s.error().Text();
        }
      }
      // Evicting the pinned hot file by key must not take its pieces away; the checks after the
      // join depend on that.
      cache_->Evict(K("hot", "v1"));
    }
  });

  // Writers are joined first and stop is set only then, so readers and the cold thread race
  // against every write.
  writers.clear();
  stop = true;
  others.clear();
  EXPECT_EQ(hot->Present(), (Presence{hot->Pieces(), size}));
  // The cache must hand back the same File object it kept for the key.
  EXPECT_EQ(Open("hot", size), hot);
  cache_->Evict(Key{});
  EXPECT_LE(cache_->Usage(), size);
  Reopen(0);
  auto again = Open("hot", size);
  // After the restart, the reloaded file must claim every piece, and the bytes of those pieces
  // must be right.
  EXPECT_EQ(again->Present().pieces, again->Pieces());
  ExpectPresentPiecesCorrect(*again);
}

TEST_F(ConcurrencyTest, EvictionRacingWritesLeavesNoWrongPiece) {
  // Any byte present is over this capacity, so every Evict drops the file.
  Reopen(1);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  // Evicts a different key in a loop, so the g file is dropped only through capacity pressure
  // while writers use it.
  std::jthread evictor([&] {
    while (!stop) cache_->Evict(K("other", "v1"));
  });
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int k = 0; k < 25; ++k) {
        // The file is looked up again on each step because an eviction may have replaced it.
        auto f = cache_->File(K("g", "v1"), 6 * MiB + 5);
        ASSERT_TRUE(f) << f.error().Text();
        // Indices 0 to 6 cover all seven pieces of a 6 MiB + 5 byte file.
        int64_t i = std::uniform_int_distribution<int64_t>(0, 6)(rng);
        Bytes b = Content("g", 6 * MiB + 5, i);
        Status s = (*f)->Put(i, b, Hash(b));
        if (!s) {
          EXPECT_TRUE(s.error().Is(kEvicted)) << s.error().Text();
        }
      }
    });
  }
  writers.clear();
  stop = true;
  // The evictor is stopped and joined only after every writer is done, so each write raced with
  // eviction.
  evictor.join();
  ExpectPresentPiecesCorrect(*Open("g", 6 * MiB + 5));
  // What a restart finds must be right as well: no bitmap of an evicted File
  // may describe the data of its successor.
  Reopen(0);
  ExpectPresentPiecesCorrect(*Open("g", 6 * MiB + 5));
}

}  // namespace
}  // namespace fwk::piece
