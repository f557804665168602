// Scans one folder the way a share is rescanned: the whole walk, metadata
// query and sort of every file. Prints each pass and "ours <seconds>" for the
// best of a few passes (wall time; the tree is expected in the cache). With
// --index: what the index holds per file (resident memory) and the best
// rescan of the unchanged folder through the index.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "index/index.h"

namespace {

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Resident bytes, with what was freed handed back first.
long Resident() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// The share held in an index, and rescanned unchanged.
int IndexPasses(const char* dir, int passes) {
  fwk::team::Share share{
      .id = "0123456789abcdef", .name = "bench", .owner = "o", .root = dir, .grants = {"team"}, .created = {}};
  fwk::index::Index idx;
  long before = Resident();
  auto set = idx.Set(share);
  if (!set) {
    std::fprintf(stderr, "bench scan: %s\n", set.error().Text().c_str());
    return 1;
  }
  size_t files = idx.Share(share.id)->files.size();
  long held = Resident() - before;
  double rescan = 0;
  for (int pass = 0; pass < passes; ++pass) {
    double t0 = WallSeconds();
    auto changed = idx.Set(share);
    double t = WallSeconds() - t0;
    if (!changed || *changed) {
      std::fprintf(stderr, "bench scan: the rescan of an unchanged folder reported a change\n");
      return 1;
    }
    if (pass == 0 || t < rescan) rescan = t;
  }
  std::printf("index: %zu files, %ld bytes resident, %.0f bytes per file\n", files, held,
              files ? double(held) / double(files) : 0.0);
  std::printf("rescan of the unchanged folder: %.4f s\n", rescan);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool index = argc > 1 && std::string_view(argv[1]) == "--index";
  if (index) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan [--index] DIR [PASSES]\n");
    return 2;
  }
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  if (index) return IndexPasses(argv[1], passes);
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
