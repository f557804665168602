// Playback after seeks: a player opens an MP4 (its first bytes and its moov
// box), then seeks to random GOPs and reads on from each in 256 KiB reads,
// back to back, from a source that takes 20 ms per piece. Measured twice with
// the same seeks, each on an empty cache: the scheduler as built, and with
// readahead switched off: every read waits for its own pieces through Ensure
// and queues only the one piece after its end, with no GOPs. Prints the mean
// and 95th-percentile wait per read of each, then "ratio <off mean / built
// mean>".
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "media/mp4.h"
#include "piece/cache.h"
#include "piece/hash.h"
#include "sched/fetcher.h"

namespace {

namespace fs = std::filesystem;
using namespace fwk;

constexpr int64_t kRead = 256 * 1024;

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Result<Bytes> PRead(int fd, int64_t off, int64_t len) {
  Bytes data(static_cast<size_t>(len));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, off + int64_t(done));
    if (n < 0) return Fail("read failed");
    if (n == 0) break;
    done += size_t(n);
  }
  data.resize(done);
  return data;
}

// The owner's peer server across a link that costs `delay` per piece.
class SlowSource : public sched::Source {
 public:
  SlowSource(int fd, int64_t size, Clock::duration delay) : fd_(fd), size_(size), delay_(delay) {}
  Result<sched::SourcePiece> Piece(const Context& ctx, std::string_view, std::string_view, std::string_view,
                                   std::string_view, int64_t index) override {
    if (!ctx.Sleep(delay_)) return Fail(*ctx.Err());
    auto data = PRead(fd_, index * piece::kPieceSize, piece::PieceLength(size_, index));
    if (!data) return Fail(data.error());
    std::string hash = piece::Hash(*data);
    return sched::SourcePiece{RawBytes(data->begin(), data->end()), std::move(hash)};
  }

 private:
  int fd_;
  int64_t size_;
  Clock::duration delay_;
};

struct Waits {
  double mean_ms = 0, p95_ms = 0;
  size_t reads = 0;
  int64_t pieces = 0;
};

using ReadFn = std::function<Result<Bytes>(int64_t off, int64_t len)>;

int Die(const std::string& what) {
  std::fprintf(stderr, "bench sched_play: %s\n", what.c_str());
  std::exit(1);
}

Waits Play(const std::vector<int64_t>& seeks, int reads, const media::Layout& layout, const ReadFn& read) {
  // Opening the file: its first bytes, then the moov box, as a player does.
  if (!read(0, 65536)) Die("open read failed");
  const media::Range& moov = layout.index.back();
  for (int64_t off = moov.off; off < moov.End(); off += kRead) {
    if (auto got = read(off, std::min(kRead, moov.End() - off)); !got) Die(got.error().Text());
  }
  std::vector<double> waits;
  for (int64_t start : seeks) {
    for (int k = 0; k < reads; ++k) {
      double t0 = MonotonicSeconds();
      auto got = read(start + k * kRead, kRead);
      waits.push_back(MonotonicSeconds() - t0);
      if (!got) Die(got.error().Text());
    }
  }
  Waits w;
  w.reads = waits.size();
  double sum = 0;
  for (double t : waits) sum += t;
  w.mean_ms = sum / double(waits.size()) * 1e3;
  std::sort(waits.begin(), waits.end());
  w.p95_ms = waits[std::min(waits.size() - 1, size_t(double(waits.size()) * 0.95))] * 1e3;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sched_play FILE WORKDIR [SEEKS] [READS] [DELAY_MS]\n");
    return 2;
  }
  const fs::path path = argv[1], work = argv[2];
  const int seeks_n = argc > 3 ? std::atoi(argv[3]) : 50;
  const int reads = argc > 4 ? std::atoi(argv[4]) : 32;
  const auto delay = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Die("open " + path.string());
  const int64_t size = int64_t(fs::file_size(path));

  auto layout = media::ParseMP4([fd](int64_t off, int64_t len) { return PRead(fd, off, len); }, size);
  if (!layout) return Die("layout: " + layout.error().Text());
  if (layout->gops.size() < 10) return Die("too few GOPs");
  std::printf("file: %.0f MB, %zu GOPs of %.1f MB on average\n", double(size) / 1e6, layout->gops.size(),
              double(layout->gops.back().End() - layout->gops.front().off) / double(layout->gops.size()) / 1e6);

  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> pick(0, layout->gops.size() - 1);
  std::vector<int64_t> seeks;
  for (int i = 0; i < seeks_n; ++i) seeks.push_back(layout->gops[pick(rng)].off);

  auto source = std::make_shared<SlowSource>(fd, size, delay);
  sched::FileRef ref{.share = "s", .file = "clip", .version = "v1", .size = size, .source = "127.0.0.1:7700", .owner = "owner"};
  auto run = [&](const char* name, bool readahead) {
    fs::remove_all(work / "cache");
    auto cache = piece::Cache::Open(work / "cache", 0);
    if (!cache) Die(cache.error().Text());
    auto fetcher = sched::Fetcher::New(source, *cache, {});
    ReadFn read;
    if (readahead) {
      read = [&](int64_t off, int64_t len) { return fetcher->Read(Context::Background(), ref, off, len); };
    } else {
      read = [&](int64_t off, int64_t len) -> Result<Bytes> {
        len = std::min(len, size - off);
        int64_t first = off / piece::kPieceSize, last = (off + len - 1) / piece::kPieceSize;
        if (Status s = fetcher->Ensure(Context::Background(), ref, first, last, sched::Priority::kBlocking); !s) {
          return Fail(s.error());
        }
        fetcher->Prefetch(ref, last + 1, (std::min(size, off + len + piece::kPieceSize) - 1) / piece::kPieceSize,
                          sched::Priority::kReadahead);
        auto file = (*cache)->File(ref.Key(), ref.size);
        if (!file) return Fail(file.error());
        Bytes buf(static_cast<size_t>(len));
        auto n = (*file)->ReadAt(buf, off);
        if (!n) return Fail(n.error());
        return buf;
      };
    }
    Waits w = Play(seeks, reads, *layout, read);
    w.pieces = fetcher->Stats().pieces_fetched;
    fetcher->Close();
    (*cache)->Close();
    fs::remove_all(work / "cache");
    std::printf("%s: mean wait %.2f ms, 95th percentile %.2f ms over %zu reads; %lld pieces fetched\n", name,
                w.mean_ms, w.p95_ms, w.reads, (long long)w.pieces);
    return w;
  };
  Waits built = run("as built", true);
  Waits off = run("readahead off", false);
  std::printf("ratio %.2f\n", off.mean_ms / built.mean_ms);
  return 0;
}
