// MP4/QuickTime box parsing over arbitrary bytes: the whole file through
// ParseMP4, and the same bytes as a sample table, which random files
// rarely reach through a valid moov.
#include <cstddef>
#include <cstdint>

#include "media/mp4.h"

using namespace fwk::media;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckGOPs(const std::vector<Range>& gops, bool intra_only) {
  Check(!intra_only || gops.empty());
  for (size_t i = 0; i < gops.size(); ++i) {
    Check(gops[i].off >= 0 && gops[i].len >= 0);
    if (i > 0) Check(gops[i - 1].off <= gops[i].off);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwk::ByteView bytes(data, size);
  const auto file_size = int64_t(size);
  ReadAt read = [&](int64_t off, int64_t len) -> fwk::Result<fwk::Bytes> {
    Check(off >= 0 && len >= 0 && off + len <= file_size);
    return MemoryReader(bytes)(off, len);
  };
  if (auto layout = ParseMP4(read, file_size)) {
    Check(!layout->index.empty());
    for (const Range& r : layout->index) Check(r.off >= 0 && r.len >= 8 && r.End() <= file_size);
    CheckGOPs(layout->gops, layout->intra_only);
    for (const Range& g : layout->gops) {
      auto at = layout->GOPAt(g.off);
      if (at) Check(at->off <= g.off && g.off < at->End());
    }
  }
  if (auto track = SampleTableGOPs(bytes)) CheckGOPs(track->gops, track->intra_only);
  return 0;
}
