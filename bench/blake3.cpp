// Hashes a file the way the piece cache does: one thread reads it 1 MiB at a
// time and hashes each piece on its own. Prints "ours <MB/s>" for the best of
// a few passes (wall time; the file is expected in the page cache).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/blake3.h"

namespace {

constexpr size_t kPiece = size_t(1) << 20;

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_blake3 FILE [PASSES]\n");
    return 2;
  }
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  static uint8_t buf[kPiece];
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "bench blake3: open %s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    double t0 = WallSeconds();
    uint64_t total = 0, pieces = 0;
    uint8_t fold = 0;
    for (;;) {
      ssize_t n = pread(fd, buf, kPiece, off_t(total));
      if (n < 0) {
        std::fprintf(stderr, "bench blake3: read: %s\n", std::strerror(errno));
        return 1;
      }
      if (n == 0) break;
      fwk::crypto::Blake3Hash h = fwk::crypto::Blake3(fwk::ByteView(buf, size_t(n)));
      fold ^= h[0];
      total += uint64_t(n);
      ++pieces;
    }
    double t = WallSeconds() - t0;
    close(fd);
    double rate = double(total) / t / 1e6;
    std::printf("pass %d: %llu pieces, %.3f s, %.0f MB/s (%02x)\n", pass + 1, (unsigned long long)pieces, t, rate,
                fold);
    if (rate > best) best = rate;
  }
  std::printf("ours %.0f\n", best);
  return 0;
}
