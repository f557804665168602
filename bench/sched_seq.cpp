// An image sequence played at a steady frame rate through the scheduler: a
// player reads frame after frame, each whole in 1 MiB reads, one frame
// ahead of display, from a source behind a link of a given rate and
// latency that every piece shares. Measured twice, each on an empty cache:
// the frames named as a sequence ("frame_0001.dpx", ...), so that the
// scheduler fetches the next frames ahead, and named so that it does not
// ("frame_0001.raw"), which leaves it the readahead within each file. Prints
// the frames late and the mean and longest wait per frame of each, then
// "late <late frames with sequence readahead>".
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "piece/cache.h"
#include "piece/hash.h"
#include "sched/fetcher.h"

namespace {

namespace fs = std::filesystem;
using namespace fwk;

constexpr int64_t kRead = piece::kPieceSize;

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench sched_seq: %s\n", what.c_str());
  std::exit(1);
}

// Every frame's bytes are the one frame file's; the pieces share one link:
// each takes its length over the rate once the link is free, then the
// latency.
class LinkSource : public sched::Source {
 public:
  LinkSource(int fd, int64_t size, double bytes_per_s, double latency_s)
      : fd_(fd), size_(size), rate_(bytes_per_s), latency_(latency_s) {}
  Result<sched::SourcePiece> Piece(const Context& ctx, std::string_view, std::string_view, std::string_view,
                                   std::string_view, int64_t index) override {
    const int64_t len = piece::PieceLength(size_, index);
    RawBytes data(static_cast<size_t>(len));
    if (::pread(fd_, data.data(), data.size(), index * piece::kPieceSize) != len) return Fail("short read");
    std::string hash = piece::Hash(data);
    double done;
    {
      std::lock_guard lk(mu_);
      link_free_ = std::max(link_free_, MonotonicSeconds()) + double(len) / rate_;
      done = link_free_ + latency_;
    }
    double wait = done - MonotonicSeconds();
    if (wait > 0 && !ctx.Sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)))) {
      return Fail(*ctx.Err());
    }
    return sched::SourcePiece{std::move(data), std::move(hash)};
  }

 private:
  int fd_;
  int64_t size_;
  double rate_, latency_;
  std::mutex mu_;
  double link_free_ = 0;
};

struct Played {
  int late = 0;
  double mean_ms = 0, max_ms = 0;
  int64_t pieces = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: bench_sched_seq FRAME_FILE WORKDIR FRAMES FPS LINK_MB_S LATENCY_MS\n");
    return 2;
  }
  const fs::path path = argv[1], work = argv[2];
  const int frames_n = std::atoi(argv[3]);
  const double fps = std::atof(argv[4]), link = std::atof(argv[5]) * 1e6, latency = std::atof(argv[6]) / 1e3;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path.string());
  const int64_t size = int64_t(fs::file_size(path));
  const double data_rate = double(size) * fps;
  std::printf("%d frames of %.2f MB at %.0f fps: %.1f MB/s over a link of %.1f MB/s (%.2fx) and %.1f ms latency\n",
              frames_n, double(size) / 1e6, fps, data_rate / 1e6, link / 1e6, link / data_rate, latency * 1e3);

  auto play = [&](const char* name, const char* ext) {
    fs::remove_all(work / "cache");
    auto cache = piece::Cache::Open(work / "cache", 0);
    if (!cache) Die(cache.error().Text());
    auto source = std::make_shared<LinkSource>(fd, size, link, latency);
    auto fetcher = sched::Fetcher::New(source, *cache, {});
    std::vector<sched::FileRef> frames;
    for (int i = 0; i < frames_n; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "frame_%04d.%s", i + 1, ext);
      frames.push_back({.share = "s", .file = file, .version = "v1", .size = size, .source = "127.0.0.1:7700",
                        .owner = "owner"});
    }
    std::vector<sched::FolderFile> folder;
    for (auto& f : frames) folder.push_back({f.file, &f});
    sched::LinkSequences("d:shots", folder);

    Bytes buf(static_cast<size_t>(kRead));
    auto read_frame = [&](const sched::FileRef& f) {
      for (int64_t off = 0; off < f.size; off += kRead) {
        auto n = fetcher->ReadInto(Context::Background(), f, off, buf);
        if (!n) Die(n.error().Text());
      }
    };
    // Frame 0 is the start-up; frame k is read from one frame before its
    // display time and is late when not in by then.
    double t0 = MonotonicSeconds();
    read_frame(frames[0]);
    const double start = MonotonicSeconds(), period = 1 / fps;
    Played r;
    double waited = 0;
    for (int k = 1; k < frames_n; ++k) {
      double begin = start + double(k - 1) * period;
      if (double d = begin - MonotonicSeconds(); d > 0) std::this_thread::sleep_for(std::chrono::duration<double>(d));
      double t = MonotonicSeconds();
      read_frame(frames[size_t(k)]);
      double end = MonotonicSeconds(), wait = end - t;
      waited += wait;
      r.max_ms = std::max(r.max_ms, wait * 1e3);
      if (end > start + double(k) * period) ++r.late;
    }
    r.mean_ms = waited / double(frames_n - 1) * 1e3;
    r.pieces = fetcher->Stats().pieces_fetched;
    fetcher->Close();
    (*cache)->Close();
    fs::remove_all(work / "cache");
    std::printf("%s: %d of %d frames late; wait per frame mean %.1f ms, longest %.1f ms; start-up %.1f ms;"
                " %lld pieces fetched\n",
                name, r.late, frames_n - 1, r.mean_ms, r.max_ms, (start - t0) * 1e3, (long long)r.pieces);
    return r;
  };
  Played on = play("sequence readahead", "dpx");
  play("readahead within each file only", "raw");
  std::printf("late %d\n", on.late);
  return 0;
}
