// Where the index boxes and the GOPs of an MP4 or QuickTime file lie, read
// from its box structure alone, so that a remote clip can be fetched ahead a
// whole group of pictures at a time. Fragmented files (a "moov" followed by
// "moof" boxes, as recorders write them) get their GOPs from each fragment's
// track runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace fwk::media {

inline const ErrorId kNotMP4{"not an MP4/MOV file"};
inline const ErrorId kNoMoov{"no moov box (fragmented or truncated file)"};
// Carried by "moov box is %d bytes; too large".
inline const ErrorId kMoovTooLarge{"moov box too large"};
// Carried by "box %q at %d has bad size %d".
inline const ErrorId kBadBoxSize{"box has bad size"};
// The data ended before a read was satisfied.
inline const ErrorId kEndOfFile{"unexpected end of file"};

inline constexpr int64_t kMaxMoovSize = 268435456;
inline constexpr uint32_t kMaxSamples = 50000000;

struct Range {
  int64_t off = 0;
  int64_t len = 0;
  int64_t End() const { return off + len; }
  bool operator==(const Range&) const = default;
};

struct Layout {
  // Every top-level "ftyp" box, then the "moov" box, headers included.
  std::vector<Range> index{};
  // GOPs of the first video track, sorted by offset. A GOP's range spans its
  // samples and so may take in interleaved data of other tracks.
  std::vector<Range> gops{};
  // Every frame is an entry point; gops stays empty.
  bool intra_only = false;

  // The GOP holding `off`; none before the first GOP, in gaps or past the end.
  std::optional<Range> GOPAt(int64_t off) const;
};

// Answers a read of `len` bytes at `off` like a file. Fewer bytes than asked
// (or an error with kEndOfFile identity) means the data ends there; any other
// error is a failed read.
using ReadAt = std::function<Result<Bytes>(int64_t off, int64_t len)>;

// Reads only the top-level box headers, in one read the whole "moov" box,
// and each "moof" box; never a byte at or past `size`. Problems inside "moov"
// cost only the GOPs, never the index; stray bytes or a box cut short after
// a complete "moov" end the walk without costing it.
Result<Layout> ParseMP4(const ReadAt& read, int64_t size);

struct TrackGOPs {
  std::vector<Range> gops{};
  bool intra_only = false;
};

// The GOPs of a track from the body of its "stbl" box (ParseMP4 uses this on
// the first video track and drops its errors).
Result<TrackGOPs> SampleTableGOPs(ByteView stbl);

// The GOPs of the first video track of `moov` (its body) in one "moof" box
// (header included) at `moof_off`, as if the track had no other samples.
Result<TrackGOPs> FragmentGOPs(ByteView moov, ByteView moof, int64_t moof_off);

// A reader over bytes in memory, which must outlive it.
ReadAt MemoryReader(ByteView data);

}  // namespace fwk::media
