// Track fragments over arbitrary bytes: the input is a 16-bit length, a
// "moov" body of that length (its track and "trex" defaults), then a "moof"
// box. Whole fragmented files go through the mp4 target.
#include <cstddef>
#include <cstdint>

#include "media/mp4.h"

using namespace fwk::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t moov_len = size_t(data[0]) << 8 | data[1];
  fwk::ByteView rest(data + 2, size - 2);
  if (moov_len > rest.size()) return 0;
  // A moof near the end of the largest file, so that offsets overflow if
  // anything is unchecked.
  const int64_t moof_off = (rest.size() & 1) != 0 ? INT64_MAX - 64 : 0;
  auto track = FragmentGOPs(rest.first(moov_len), rest.subspan(moov_len), moof_off);
  if (!track) return 0;
  if (track->intra_only && !track->gops.empty()) __builtin_trap();
  for (size_t i = 0; i < track->gops.size(); ++i) {
    const Range& g = track->gops[i];
    if (g.off < 0 || g.len < 0 || g.off > INT64_MAX - g.len) __builtin_trap();
    if (i > 0 && track->gops[i - 1].off > g.off) __builtin_trap();
  }
  return 0;
}
