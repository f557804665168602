// A piece source over real files with a settable delay, failure and hold,
// and a fixture with a fresh cache and files to read through a Fetcher.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "piece/cache.h"
#include "piece/hash.h"
#include "sched/fetcher.h"
#include "sched/source.h"
#include "support/files.h"
#include "support/process.h"

namespace fwk::sched::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// MiB equals piece::kPieceSize, so in these tests `index * MiB` is where piece `index` starts and
// `off / MiB` is the piece holding byte `off`.
constexpr int64_t MiB = piece::kPieceSize;
// Every FileRef made by Serve carries this as its source; FileSource::Piece only checks that the
// source it is given is non-empty.
inline const std::string kOwner = "100.64.0.2:7700";

// What the test source does to the pieces it serves.
enum class Serve { kGood, kNoHash, kBadHash, kShort };

// Answers Piece calls from real files registered with Add, records each call, and lets a test
// slow, fail, hold or corrupt them; all state is guarded by mu_, and cv_ wakes both held calls and
// AwaitActive.
class FileSource : public Source {
 public:
  // Adding the same id again replaces its path.
  void Add(const std::string& file_id, const fs::path& path) {
    std::lock_guard lk(mu_);
    paths_[file_id] = path;
  }
  // A zero delay, the default, skips the sleep in Piece.
  void SetDelay(Clock::duration d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // Every call fails with this error while it is set.
  void SetFailure(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    failure_ = std::move(err);
  }
  void SetServe(Serve s) {
    std::lock_guard lk(mu_);
    serve_ = s;
  }
  // Held calls wait for Release, or for their context to end.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  // The flag is cleared under the lock so a held call's wait predicate sees it, and the notify
  // follows once the lock is dropped.
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  // Piece indexes of the file in the order they were asked for.
  std::vector<int64_t> Calls(const std::string& file_id) {
    std::lock_guard lk(mu_);
    return calls_[file_id];
  }
  // operator[] makes an empty entry for an unknown file, so that case counts zero.
  int Count(const std::string& file_id, int64_t index) {
    std::lock_guard lk(mu_);
    return int(std::count(calls_[file_id].begin(), calls_[file_id].end(), index));
  }
  // The errors of the contexts that ended calls while they were held.
  std::vector<Error> Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // Calls between recording their index and their `done` step, held ones included; reading the
  // file happens after `done`, so it is not counted.
  int Active() {
    std::lock_guard lk(mu_);
    return active_;
  }
  // Waits until `n` calls are running at once.
  bool AwaitActive(int n) {
    // Needs exact equality, so a count that passes `n` before the check is missed; returns false
    // after 20 seconds.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return active_ == n; });
  }

  Result<SourcePiece> Piece(const Context& ctx, std::string_view source, std::string_view, std::string_view file,
                            std::string_view, int64_t index) override {
    EXPECT_FALSE(source.empty());
    std::unique_lock lk(mu_);
    // Recorded before the hold, so Calls and Count include held, cancelled and failed calls.
    calls_[std::string(file)].push_back(index);
    ++active_;
    cv_.notify_all();
    bool woken = false;
    {
      // The OnDone callback locks mu_ itself, so mu_ is released around the registration.
      lk.unlock();
      auto reg = ctx.OnDone([&] {
        std::lock_guard l(mu_);
        woken = true;
        cv_.notify_all();
      });
      lk.lock();
      // A held call leaves on Release or when its context ends and the callback sets `woken`.
      cv_.wait(lk, [&] { return !held_ || woken; });
      lk.unlock();
    }
    lk.lock();
    // Settings are copied only after the hold, so a test may change them while calls are held; an
    // unregistered file gets an empty path from operator[].
    Clock::duration delay = delay_;
    std::optional<Error> failure = failure_;
    Serve serve = serve_;
    fs::path path = paths_[std::string(file)];
    lk.unlock();
    // Every exit path below calls this exactly once, so active_ goes back down whether the call
    // succeeds or fails.
    auto done = [&] {
      std::lock_guard l(mu_);
      --active_;
      cv_.notify_all();
    };
    // Sleep returning false means the context ended during the delay; that error is returned
    // without being added to ended_.
    if (delay > Clock::duration::zero() && !ctx.Sleep(delay)) {
      done();
      return Fail(*ctx.Err());
    }
    if (auto err = ctx.Err()) {
      {
        std::lock_guard l(mu_);
        ended_.push_back(*err);
      }
      done();
      return Fail(*err);
    }
    done();
    // The set failure is checked after the context, so an ended context wins over it.
    if (failure) return Fail(*failure);

    // As the owner's peer server does: read the piece, hash it.
    int64_t size = int64_t(fs::file_size(path));
    // The buffer is sized by piece::PieceLength for this file size and index, and pread at `index
    // * MiB` must fill it exactly or the call fails.
    RawBytes data(size_t(piece::PieceLength(size, index)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path.string());
    ssize_t n = ::pread(fd, data.data(), data.size(), index * MiB);
    ::close(fd);
    if (n != ssize_t(data.size())) return Fail("short read of " + path.string());
    std::string hash = piece::Hash(data);
    // kNoHash sends an empty hash; kBadHash flips a bit after hashing, so data and hash disagree;
    // kShort drops the last byte and rehashes, so the hash matches but the piece is one byte
    // short.
    switch (serve) {
      case Serve::kGood:
        break;
      case Serve::kNoHash:
        hash.clear();
        break;
      case Serve::kBadHash:
        data[0] ^= 1;
        break;
      case Serve::kShort:
        data.pop_back();
        hash = piece::Hash(data);
        break;
    }
    // `.size` is the whole file's size, not the piece's.
    return SourcePiece{.data = std::move(data), .hash = std::move(hash), .size = size};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, fs::path> paths_;
  std::map<std::string, std::vector<int64_t>> calls_;
  std::vector<Error> ended_;
  Clock::duration delay_{};
  std::optional<Error> failure_;
  Serve serve_ = Serve::kGood;
  bool held_ = false;
  int active_ = 0;
};

using support::Shell;

// A file that can't be opened yields empty Bytes.
inline Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Threads of this process.
inline int Threads() {
  int n = 0;
  // Each entry of /proc/self/task is one thread.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each test gets a new temporary root holding files/ and cache/; Start must run before fetcher_ is
// used.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "files");
    auto c = piece::Cache::Open(root_ / "cache", 0);
    ASSERT_TRUE(c) << c.error().Text();
    cache_ = *c;
    source_ = std::make_shared<FileSource>();
  }
  void TearDown() override {
    // The fetcher is closed and dropped before the fixture lets go of the cache it was given.
    if (fetcher_) fetcher_->Close();
    fetcher_.reset();
    cache_.reset();
  }

  void Start(Options o = {}) {
    // Unless the test passes its own on_piece, each stored piece is appended to stored_ under
    // stored_mu_ for TakeStored.
    if (!o.on_piece) {
      o.on_piece = [this](const FileRef& ref, int64_t i, Priority pri) {
        std::lock_guard lk(stored_mu_);
        stored_.push_back({ref.file, i, pri});
      };
    }
    fetcher_ = Fetcher::New(source_, cache_, std::move(o));
  }

  // A file of `size` bytes of noise, served as `id` by the owner kOwner.
  FileRef MakeFile(const std::string& id, int64_t size) {
    fs::path path = root_ / "files" / id;
    // Seeding from the id's hash gives the same bytes for the same id within a run; the last word
    // copies only what remains, e.g. size 10 copies 8 bytes, then 2.
    std::mt19937_64 rng(std::hash<std::string>{}(id));
    std::string bytes(size_t(size), '\0');
    for (size_t k = 0; k < bytes.size(); k += 8) {
      uint64_t x = rng();
      std::memcpy(bytes.data() + k, &x, std::min<size_t>(8, bytes.size() - k));
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return Serve(id, path);
  }

  // The size comes from the file on disk; share is "s1", owner "owner" and version "v1" unless
  // given.
  FileRef Serve(const std::string& id, const fs::path& path, const std::string& version = "v1") {
    source_->Add(id, path);
    return FileRef{.share = "s1", .file = id, .version = version, .size = int64_t(fs::file_size(path)),
                   .source = kOwner, .owner = "owner"};
  }

  // A failed open is recorded as a test failure and returns nullptr.
  std::shared_ptr<piece::File> CacheFile(const FileRef& ref) {
    auto f = cache_->File(ref.Key(), ref.size);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : nullptr;
  }

  // Waits until nothing is queued or being fetched.
  void Drain() {
    auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      Stats s = fetcher_->Stats();
      // Source calls are checked too, so a held call keeps Drain waiting until its 20 seconds run
      // out.
      if (s.queued == 0 && s.in_flight == 0 && source_->Active() == 0) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the fetcher never went idle";
  }

  struct Stored {
    std::string file;
    int64_t index;
    Priority pri;
  };
  std::vector<Stored> TakeStored() {
    std::lock_guard lk(stored_mu_);
    // Swapping the list out means each stored piece is returned once.
    return std::exchange(stored_, {});
  }

  support::TempDir tmp_{"fwk-sched"};
  // Depends on tmp_ being declared above, so it is built first.
  fs::path root_ = tmp_.path;
  std::shared_ptr<piece::Cache> cache_;
  std::shared_ptr<FileSource> source_;
  std::shared_ptr<Fetcher> fetcher_;
  std::mutex stored_mu_;
  std::vector<Stored> stored_;
};

}  // namespace fwk::sched::testing
