// Scans one folder the way a share is rescanned: the whole walk, metadata
// query and sort of every file. Prints each pass and "ours <seconds>" for the
// best of a few passes (wall time; the tree is expected in the cache).
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "index/index.h"

namespace {

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan DIR [PASSES]\n");
    return 2;
  }
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    double t0 = WallSeconds();
    auto files = fwk::index::Scan("0123456789abcdef", argv[1]);
    double t = WallSeconds() - t0;
    if (!files) {
      std::fprintf(stderr, "bench scan: %s\n", files.error().Text().c_str());
      return 1;
    }
    std::printf("pass %d: %zu files, %.3f s\n", pass + 1, files->size(), t);
    if (pass == 0 || t < best) best = t;
  }
  std::printf("ours %.4f\n", best);
  return 0;
}
