// A writer process killed at a random moment must leave a cache that claims
// only pieces whose bytes are right, and keeps every piece it flushed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.h"
#include "piece/cache.h"

namespace fwk::piece {
namespace {

using testing::CacheFixture;
using testing::Content;
using testing::K;

struct Target {
  const char* id;
  int64_t size;
};
constexpr Target kTargets[] = {{"clip", 80 * kPieceSize + 12345}, {"proxy", 48 * kPieceSize}};

struct Ack {
  uint32_t target;
  uint32_t piece;
};

// The child: threads store missing pieces in random order, looking each file
// up afresh as the daemon does, and report each stored piece on `out` once
// Put has returned. With `evicting`, a small capacity and a thread that keeps
// evicting make files vanish and come back under the writers. Never returns.
[[noreturn]] void RunWriter(const std::filesystem::path& dir, int out, uint32_t seed, bool evicting) {
  auto opened = Cache::Open(dir, evicting ? 6 * kPieceSize : 0);
  if (!opened) _exit(2);
  std::shared_ptr<Cache> cache = *opened;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (uint32_t w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(seed * 16 + w);
        for (;;) {
          std::vector<std::shared_ptr<File>> files;
          std::vector<Ack> missing;
          for (uint32_t t = 0; t < std::size(kTargets); ++t) {
            auto f = cache->File(K(kTargets[t].id, "v1"), kTargets[t].size);
            if (!f) {
              failed = true;
              return;
            }
            files.push_back(*f);
            for (int64_t i : (*f)->Missing(0, (*f)->Pieces())) missing.push_back({t, uint32_t(i)});
          }
          if (missing.empty()) return;
          Ack a = missing[std::uniform_int_distribution<size_t>(0, missing.size() - 1)(rng)];
          Bytes b = Content(kTargets[a.target].id, kTargets[a.target].size, a.piece);
          Status s = files[a.target]->Put(a.piece, b, Hash(b));
          // Every other piece is flushed and acknowledged; the rest ride on
          // the batches and may be lost, never wrong.
          if (s && a.piece % 2 == 0) s = files[a.target]->Flush();
          else if (s) continue;
          if (!s) {
            if (evicting && s.error().Is(kEvicted)) continue;
            failed = true;
            return;
          }
          if (::write(out, &a, sizeof a) != sizeof a) {
            failed = true;
            return;
          }
        }
      });
    }
    if (evicting) {
      threads.emplace_back([&] {
        for (;;) {
          cache->Evict(Key{});
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
    }
  }
  _exit(failed ? 4 : 0);
}

class CrashTest : public CacheFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CrashTest, KilledWriterLeavesOnlyCorrectPieces) {
  const bool evicting = GetParam();
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::set<std::pair<uint32_t, uint32_t>> acked;
  int kills = 0;
  for (uint32_t round = 0; round < 10; ++round) {
    cache_.reset();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(dir_, fds[1], seed + round, evicting);
    }
    ::close(fds[1]);
    Ack a;
    size_t want = 2 + rng() % 12;
    for (size_t got = 0; got < want && ::read(fds[0], &a, sizeof a) == sizeof a; ++got) acked.insert({a.target, a.piece});
    // Somewhere in the data write, its sync or the bitmap's replacement.
    ::usleep(useconds_t(rng() % 6000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], &a, sizeof a) == sizeof a) acked.insert({a.target, a.piece});
    ::close(fds[0]);
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed";
    }

    Reopen(0);
    for (uint32_t t = 0; t < std::size(kTargets); ++t) {
      auto f = Open(kTargets[t].id, kTargets[t].size);
      ASSERT_TRUE(f);
      for (int64_t i = 0; i < f->Pieces(); ++i) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " " << kTargets[t].id << " piece " << i);
        if (!f->Has(i)) {
          EXPECT_FALSE(!evicting && acked.contains({t, uint32_t(i)})) << "a stored piece was lost";
          continue;
        }
        Bytes buf(size_t(PieceLength(f->Size(), i)));
        auto n = f->ReadAt(buf, i * kPieceSize);
        ASSERT_TRUE(n) << n.error().Text();
        EXPECT_EQ(Hash(buf), Hash(Content(kTargets[t].id, kTargets[t].size, i)));
      }
    }
  }
  EXPECT_GT(kills, 0);
  EXPECT_FALSE(acked.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileEvicting" : "Writing"; });

}  // namespace
}  // namespace fwk::piece
