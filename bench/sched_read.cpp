// Reads one file sequentially, 256 KiB at a time, through the scheduler's Read
// from a source that serves its pieces from the local disk with their BLAKE3
// hashes, as an owner's peer server does. Every pass starts with an empty
// cache. Prints each pass, where one piece's time goes, and "ours <MB/s>" for
// the best pass.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/memory.h"
#include "piece/cache.h"
#include "piece/hash.h"
#include "sched/fetcher.h"

namespace {

namespace fs = std::filesystem;
using namespace fwk;

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Result<RawBytes> ReadPiece(int fd, int64_t size, int64_t i) {
  RawBytes data(size_t(piece::PieceLength(size, i)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, i * piece::kPieceSize + int64_t(done));
    if (n <= 0) return Fail("short read");
    done += size_t(n);
  }
  return data;
}

class LocalSource : public sched::Source {
 public:
  LocalSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  Result<sched::SourcePiece> Piece(const Context&, std::string_view, std::string_view, std::string_view,
                                   std::string_view, int64_t index) override {
    auto data = ReadPiece(fd_, size_, index);
    if (!data) return Fail(data.error());
    std::string hash = piece::Hash(*data);
    return sched::SourcePiece{std::move(*data), std::move(hash)};
  }

 private:
  int fd_;
  int64_t size_;
};

int Die(const std::string& what) {
  std::fprintf(stderr, "bench sched_read: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon runs.
  fwk::KeepLargeBuffers();
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sched_read FILE WORKDIR [PASSES]\n");
    return 2;
  }
  const fs::path path = argv[1], work = argv[2];
  const int passes = argc > 3 ? std::atoi(argv[3]) : 3;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Die("open " + path.string());
  const int64_t size = int64_t(fs::file_size(path));
  const int64_t chunk = 256 * 1024;
  auto source = std::make_shared<LocalSource>(fd, size);
  sched::FileRef ref{.share = "s", .file = "bench", .version = "v1", .size = size, .source = "127.0.0.1:7700", .owner = "owner"};

  double best = 0;
  for (int pass = 1; pass <= passes; ++pass) {
    fs::remove_all(work / "cache");
    auto cache = piece::Cache::Open(work / "cache", 0);
    if (!cache) return Die(cache.error().Text());
    auto fetcher = sched::Fetcher::New(source, *cache, {});
    uint64_t sum = 0;
    double t0 = MonotonicSeconds();
    for (int64_t off = 0; off < size; off += chunk) {
      auto got = fetcher->Read(Context::Background(), ref, off, chunk);
      if (!got) return Die(got.error().Text());
      sum += (*got)[0];
    }
    double t = MonotonicSeconds() - t0;
    fetcher->Close();
    double rate = double(size) / t / 1e6;
    std::printf("pass %d: %.3f s, %.0f MB/s (%lld pieces fetched, check %llu)\n", pass, t, rate,
                (long long)fetcher->Stats().pieces_fetched, (unsigned long long)sum);
    if (rate > best) best = rate;
  }

  // Where a piece's time goes, one thread, no scheduler: the owner's read and
  // hash, and the cache's Put (hash check, write, sync, bitmap).
  fs::remove_all(work / "cache");
  auto cache = piece::Cache::Open(work / "cache", 0);
  if (!cache) return Die(cache.error().Text());
  auto file = (*cache)->File(ref.Key(), size);
  if (!file) return Die(file.error().Text());
  double serve = 0, put = 0;
  for (int64_t i = 0; i < piece::PieceCount(size); ++i) {
    double t0 = MonotonicSeconds();
    auto data = ReadPiece(fd, size, i);
    if (!data) return Die(data.error().Text());
    std::string hash = piece::Hash(*data);
    double t1 = MonotonicSeconds();
    if (Status s = (*file)->Put(i, *data, hash); !s) return Die(s.error().Text());
    put += MonotonicSeconds() - t1;
    serve += t1 - t0;
  }
  std::printf("one thread, per piece: source read+hash %.0f MB/s, cache Put %.0f MB/s\n",
              double(size) / serve / 1e6, double(size) / put / 1e6);
  (*cache)->Close();
  fs::remove_all(work / "cache");
  std::printf("ours %.0f\n", best);
  return 0;
}
