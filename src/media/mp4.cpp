#include "media/mp4.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace fwk::media {
namespace {

constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();
const ErrorId kTooManySamples{"absurd sample count"};
// 64 MiB of ranges: ten hours of intra-only frames at 60 fps fit.
constexpr size_t kMaxGOPs = 4000000;

uint32_t U32(ByteView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
         uint32_t(b[at + 3]);
}

uint64_t U64(ByteView b, size_t at) { return uint64_t(U32(b, at)) << 32 | U32(b, at + 4); }

std::string_view TypeAt(ByteView b, size_t at) {
  return {reinterpret_cast<const char*>(b.data() + at), 4};
}

// Exactly n bytes at off, clipped to the file so that nothing past its end is
// ever asked for; a short answer is kEndOfFile.
Result<Bytes> ReadFull(const ReadAt& read, int64_t size, int64_t off, int64_t n) {
  int64_t ask = std::min(n, size - off);
  Bytes got;
  if (ask > 0) {
    auto r = read(off, ask);
    if (!r && !r.error().Is(kEndOfFile)) return Fail(std::move(r.error()));
    if (r) got = std::move(*r);
  }
  if (int64_t(got.size()) < n) return Fail(kEndOfFile);
  got.resize(size_t(n));
  return got;
}

struct BoxHeader {
  std::string type;
  int64_t header = 8;
  int64_t size = 0;
};

Result<BoxHeader> ReadBoxHeader(const ReadAt& read, int64_t file_size, int64_t off) {
  auto head = ReadFull(read, file_size, off, 8);
  if (!head) return Fail(Wrap(fmt::format("box header at {}", off), std::move(head.error())));
  BoxHeader h{.type = std::string(TypeAt(*head, 4))};
  uint64_t size = U32(*head, 0);
  if (size == 0) {
    size = uint64_t(file_size - off);
  } else if (size == 1) {
    auto large = ReadFull(read, file_size, off + 8, 8);
    if (!large) return Fail(std::move(large.error()));
    h.header = 16;
    size = U64(*large, 0);
  }
  // Unsigned, so that a 64-bit size past the signed range is refused rather
  // than wrapped into a negative length.
  if (size < uint64_t(h.header) || size > uint64_t(file_size - off)) {
    return Fail(Error(kBadBoxSize,
                      fmt::format("box {} at {} has bad size {}", Quote(h.type), off, size)));
  }
  h.size = int64_t(size);
  return h;
}

struct Box {
  std::string_view type;
  ByteView body;
};

// The child box at pos in a box body, moving pos past it; none at the end of
// the body or at a child whose size does not fit.
std::optional<Box> NextChild(ByteView body, size_t& pos) {
  if (body.size() - pos < 8) return std::nullopt;
  size_t left = body.size() - pos;
  uint64_t size = U32(body, pos);
  size_t header = 8;
  if (size == 1 && left >= 16) {
    size = U64(body, pos + 8);
    header = 16;
  } else if (size == 0) {
    size = left;
  }
  if (size < header || size > left) return std::nullopt;
  Box box{TypeAt(body, pos + 4), body.subspan(pos + header, size_t(size) - header)};
  pos += size_t(size);
  return box;
}

// The body of the first child of `type`.
std::optional<ByteView> Child(ByteView body, std::string_view type) {
  size_t pos = 0;
  while (auto box = NextChild(body, pos)) {
    if (box->type == type) return box->body;
  }
  return std::nullopt;
}

struct VideoTrack {
  uint32_t id = 0;
  std::optional<ByteView> stbl;
};

// The first video track. Only the first track whose handler is "vide"
// counts, even when its own tables are missing.
std::optional<VideoTrack> FindVideoTrack(ByteView moov) {
  size_t pos = 0;
  while (auto box = NextChild(moov, pos)) {
    if (box->type != "trak") continue;
    auto mdia = Child(box->body, "mdia");
    if (!mdia) continue;
    auto hdlr = Child(*mdia, "hdlr");
    if (!hdlr || hdlr->size() < 12 || TypeAt(*hdlr, 8) != "vide") continue;
    VideoTrack track;
    // The track ID follows two times of 32 bits (version 0) or 64 bits.
    if (auto tkhd = Child(box->body, "tkhd"); tkhd && tkhd->size() >= 4) {
      size_t at = (*tkhd)[0] == 1 ? 20 : 12;
      if (tkhd->size() >= at + 4) track.id = U32(*tkhd, at);
    }
    if (auto minf = Child(*mdia, "minf")) track.stbl = Child(*minf, "stbl");
    return track;
  }
  return std::nullopt;
}

// A table of `count` fixed-size entries after a full-box header and a 32-bit
// entry count.
struct Table {
  ByteView entries;
  uint32_t count = 0;
};

Result<Table> ParseTable(std::optional<ByteView> body, size_t entry_size, std::string_view name) {
  if (!body || body->size() < 8) return Fail(fmt::format("bad {}", name));
  uint32_t count = U32(*body, 4);
  if ((body->size() - 8) / entry_size < count) return Fail(fmt::format("short {}", name));
  return Table{body->subspan(8, size_t(count) * entry_size), count};
}

struct SampleSizes {
  uint32_t fixed = 0;
  uint32_t count = 0;
  ByteView sizes{};
  uint32_t At(uint32_t i) const { return fixed != 0 ? fixed : U32(sizes, size_t(i) * 4); }
};

Result<SampleSizes> ParseStsz(std::optional<ByteView> body) {
  if (!body || body->size() < 12) return Fail("bad stsz");
  SampleSizes s{.fixed = U32(*body, 4), .count = U32(*body, 8)};
  if (s.count > kMaxSamples) return Fail(kTooManySamples);
  if (s.fixed == 0) {
    if ((body->size() - 12) / 4 < s.count) return Fail("short stsz");
    s.sizes = body->subspan(12, size_t(s.count) * 4);
  }
  return s;
}

struct ChunkOffsets {
  Table table;
  bool wide = false;
  uint64_t At(uint32_t k) const {
    return wide ? U64(table.entries, size_t(k) * 8) : U32(table.entries, size_t(k) * 4);
  }
};

Result<ChunkOffsets> ParseChunkOffsets(ByteView stbl) {
  if (auto stco = Child(stbl, "stco")) {
    auto t = ParseTable(stco, 4, "stco");
    if (!t) return Fail(std::move(t.error()));
    return ChunkOffsets{*t, false};
  }
  auto co64 = Child(stbl, "co64");
  if (!co64) return Fail("no chunk offsets");
  auto t = ParseTable(co64, 8, "co64");
  if (!t) return Fail(std::move(t.error()));
  return ChunkOffsets{*t, true};
}

// Samples per chunk in chunk order. The answer for a chunk is the last entry
// in table order whose first chunk is at or before it; sweeping the entries
// sorted by first chunk gives that in one pass, where rescanning the table
// for every chunk would be quadratic on a hostile file.
class SamplesPerChunk {
 public:
  explicit SamplesPerChunk(const Table& stsc) : stsc_(stsc) {
    order_.resize(stsc.count);
    for (uint32_t i = 0; i < stsc.count; ++i) order_[i] = i;
    std::ranges::stable_sort(order_, {}, [&](uint32_t i) { return FirstChunk(i); });
  }

  // Chunks must be asked for in ascending order, 0-based.
  uint32_t For(uint64_t chunk) {
    while (next_ < order_.size() && FirstChunk(order_[next_]) <= chunk + 1) {
      last_ = std::max<int64_t>(last_, order_[next_]);
      ++next_;
    }
    return last_ < 0 ? 0 : U32(stsc_.entries, size_t(last_) * 12 + 4);
  }

 private:
  uint32_t FirstChunk(uint32_t i) const { return U32(stsc_.entries, size_t(i) * 12); }
  Table stsc_;
  std::vector<uint32_t> order_;
  size_t next_ = 0;
  int64_t last_ = -1;
};

// Turns samples met in decode order into GOPs: each sync sample starts one
// that runs up to the next, and the first sample always starts one.
class GOPBuilder {
 public:
  // `ranges` false when every sample is known to be a sync sample: only the
  // samples' offsets are then checked, nothing is kept.
  explicit GOPBuilder(bool ranges) : ranges_(ranges) {}

  // `samples` back to back that together take `size` bytes; only the first
  // may be a sync sample.
  Status Add(uint64_t off, uint64_t size, bool sync, uint64_t samples = 1) {
    if ((samples_ += samples) > kMaxSamples || gops_.size() >= kMaxGOPs) return Fail(kTooManySamples);
    if (off > uint64_t(kMaxOffset) || size > uint64_t(kMaxOffset) - off) {
      return Fail(fmt::format("sample {} lies past the largest file offset", samples_ - 1));
    }
    all_sync_ = all_sync_ && sync;
    if (!ranges_) return {};
    // While building, a GOP's len holds its highest end.
    auto end = int64_t(off + size);
    if (sync || gops_.empty()) {
      gops_.push_back({int64_t(off), end});
    } else {
      Range& g = gops_.back();
      g.off = std::min(g.off, int64_t(off));
      g.len = std::max(g.len, end);
    }
    return {};
  }

  // A run of samples known only as a whole (a fragment), starting with a
  // sync sample or not: it never makes the track intra-only.
  Status AddRun(int64_t off, int64_t len, bool sync) {
    all_sync_ = false;
    return Add(uint64_t(off), uint64_t(len), sync);
  }

  TrackGOPs Finish() && {
    if (all_sync_) return {.intra_only = true};
    for (Range& g : gops_) g.len -= g.off;
    std::ranges::sort(gops_, {}, &Range::off);
    return {.gops = std::move(gops_)};
  }

 private:
  bool ranges_;
  std::vector<Range> gops_;
  uint64_t samples_ = 0;
  bool all_sync_ = true;
};

// The sample numbers (1-based) of an "stss" or "stps" box marked in `sync`,
// out-of-range and repeated numbers dropped; the count marked anew.
Result<uint32_t> MarkSync(std::optional<ByteView> body, std::string_view name, std::vector<bool>& sync) {
  auto t = ParseTable(body, 4, name);
  if (!t) return Fail(std::move(t.error()));
  uint32_t marked = 0;
  for (uint32_t i = 0; i < t->count; ++i) {
    uint32_t number = U32(t->entries, size_t(i) * 4);
    if (number == 0 || number > sync.size() || sync[number - 1]) continue;
    sync[number - 1] = true;
    ++marked;
  }
  return marked;
}

// A track's sample tables, checked, ready to walk.
struct SampleTable {
  SampleSizes sizes;
  ChunkOffsets chunks;
  Table stsc;
  // Empty when every sample is a sync sample.
  std::vector<bool> sync{};
  bool intra_only = false;

  // Feeds every sample to `out` in decode order.
  Status Walk(GOPBuilder& out) const {
    SamplesPerChunk per_chunk(stsc);
    const uint32_t count = sizes.count;
    uint32_t sample = 0;
    for (uint32_t k = 0; k < chunks.table.count && sample < count; ++k) {
      uint64_t off = chunks.At(k);
      uint32_t n = std::min(per_chunk.For(k), count - sample);
      for (uint32_t j = 0; j < n; ++j, ++sample) {
        uint32_t size = sizes.At(sample);
        if (Status s = out.Add(off, size, intra_only || sync[sample]); !s) return s;
        off += size;
      }
    }
    if (sample < count) return Fail("stsc/stco describe fewer samples than stsz");
    return {};
  }
};

Result<SampleTable> ParseSampleTable(ByteView stbl) {
  auto sizes = ParseStsz(Child(stbl, "stsz"));
  if (!sizes) return Fail(std::move(sizes.error()));
  auto chunks = ParseChunkOffsets(stbl);
  if (!chunks) return Fail(std::move(chunks.error()));
  auto stsc = ParseTable(Child(stbl, "stsc"), 12, "stsc");
  if (!stsc) return Fail(std::move(stsc.error()));
  SampleTable t{*sizes, *chunks, *stsc};
  auto stss = Child(stbl, "stss");
  if (!stss) {
    t.intra_only = true;
    return t;
  }
  t.sync.assign(sizes->count, false);
  auto syncs = MarkSync(stss, "stss", t.sync);
  if (!syncs) return Fail(std::move(syncs.error()));
  // Partial sync samples (open-GOP entry points, as MPEG-2 writes them) are
  // where players start decoding too.
  if (auto stps = Child(stbl, "stps")) {
    auto partial = MarkSync(stps, "stps", t.sync);
    if (!partial) return Fail(std::move(partial.error()));
    *syncs += *partial;
  }
  t.intra_only = *syncs == sizes->count;
  return t;
}

// Sample defaults of a track for its fragments, from "trex" or "tfhd".
struct SampleDefaults {
  uint32_t size = 0;
  uint32_t flags = 0;
};

SampleDefaults TrackExtends(ByteView moov, uint32_t track) {
  auto mvex = Child(moov, "mvex");
  if (!mvex) return {};
  size_t pos = 0;
  while (auto box = NextChild(*mvex, pos)) {
    // Version and flags, track ID, description index, duration, size, flags.
    if (box->type != "trex" || box->body.size() < 24 || U32(box->body, 4) != track) continue;
    return {U32(box->body, 16), U32(box->body, 20)};
  }
  return {};
}

// Reads big-endian fields from a box body in order, failing once past its end.
class Fields {
 public:
  explicit Fields(ByteView body) : body_(body) {}
  bool Has(size_t n) const { return pos_ <= body_.size() && body_.size() - pos_ >= n; }
  uint32_t U32() { return (pos_ += 4, media::U32(body_, pos_ - 4)); }
  uint64_t U64() { return (pos_ += 8, media::U64(body_, pos_ - 8)); }
  void Skip(size_t n) { pos_ += n; }

 private:
  ByteView body_;
  size_t pos_ = 0;
};

// Sample flags: "is non-sync sample", and "depends on others" set to yes.
constexpr uint32_t kNotSync = 0x00010000 | 0x01000000;

// Feeds the samples of `track` in one "moof" box (body at `body_off` in the
// file, box at `moof_off`) to `out`. The data of a track fragment starts at
// its explicit base offset, at the moof ("default-base-is-moof", or the first
// track fragment), or else where the previous track fragment's data ended;
// each run's data follows the previous run's unless it has its own offset.
Status FragmentSamples(ByteView moof, int64_t moof_off, uint32_t track, SampleDefaults trex,
                       GOPBuilder& out) {
  int64_t data_end = moof_off;
  bool first_traf = true;
  size_t pos = 0;
  while (auto traf = NextChild(moof, pos)) {
    if (traf->type != "traf") continue;
    auto tfhd = Child(traf->body, "tfhd");
    if (!tfhd || tfhd->size() < 8) return Fail("bad tfhd");
    Fields h(*tfhd);
    const uint32_t flags = h.U32() & 0xffffff;
    const uint32_t id = h.U32();
    int64_t base = (flags & 0x20000) != 0 || first_traf ? moof_off : data_end;
    first_traf = false;
    SampleDefaults def = trex;
    // Base offset, then description index, duration, size and flags.
    const size_t fields = 8 * ((flags & 0x1) != 0) + 4 * (((flags & 0x2) != 0) + ((flags & 0x8) != 0) +
                                                          ((flags & 0x10) != 0) + ((flags & 0x20) != 0));
    if (!h.Has(fields)) return Fail("bad tfhd");
    if ((flags & 0x1) != 0) {
      uint64_t b = h.U64();
      if (b > uint64_t(kMaxOffset)) return Fail("bad tfhd");
      base = int64_t(b);
    }
    if ((flags & 0x2) != 0) h.Skip(4);
    if ((flags & 0x8) != 0) h.Skip(4);
    if ((flags & 0x10) != 0) def.size = h.U32();
    if ((flags & 0x20) != 0) def.flags = h.U32();

    int64_t next = base;
    size_t run_pos = 0;
    while (auto trun = NextChild(traf->body, run_pos)) {
      if (trun->type != "trun") continue;
      Fields r(trun->body);
      if (!r.Has(8)) return Fail("bad trun");
      const uint32_t rflags = r.U32() & 0xffffff;
      const uint32_t count = r.U32();
      if ((rflags & 0x1) != 0) {
        if (!r.Has(4)) return Fail("bad trun");
        auto rel = int64_t(int32_t(r.U32()));
        if (rel < -base || rel > kMaxOffset - base) return Fail("bad trun");
        next = base + rel;
      }
      std::optional<uint32_t> first_flags;
      if ((rflags & 0x4) != 0) {
        if (!r.Has(4)) return Fail("bad trun");
        first_flags = r.U32();
      }
      const bool has_duration = (rflags & 0x100) != 0, has_size = (rflags & 0x200) != 0,
                 has_flags = (rflags & 0x400) != 0, has_cts = (rflags & 0x800) != 0;
      const size_t entry = 4 * (size_t(has_duration) + has_size + has_flags + has_cts);
      if (entry > 0 && !r.Has(size_t(count) * entry)) return Fail("short trun");
      for (uint32_t i = 0; i < count; ++i) {
        if (has_duration) r.Skip(4);
        uint32_t size = has_size ? r.U32() : def.size;
        uint32_t sflags = has_flags ? r.U32() : def.flags;
        if (i == 0 && first_flags) sflags = *first_flags;
        if (has_cts) r.Skip(4);
        const bool sync = (sflags & kNotSync) == 0;
        // Without per-sample fields the samples after the first are all
        // alike: unless each starts a GOP, they are taken in one step.
        uint64_t n = entry == 0 && i > 0 && (id != track || !sync) ? count - i : 1;
        if (uint64_t(size) * n > uint64_t(kMaxOffset - next)) return Fail("bad trun");
        if (id == track) {
          if (Status s = out.Add(uint64_t(next), uint64_t(size) * n, sync, n); !s) return s;
        }
        next += int64_t(uint64_t(size) * n);
        i += uint32_t(n - 1);
      }
    }
    data_end = next;
  }
  return {};
}

}  // namespace

std::optional<Range> Layout::GOPAt(int64_t off) const {
  // First GOP ending after off.
  size_t lo = 0, hi = gops.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (gops[mid].End() > off) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo < gops.size() && gops[lo].off <= off) return gops[lo];
  return std::nullopt;
}

Result<TrackGOPs> SampleTableGOPs(ByteView stbl) {
  auto table = ParseSampleTable(stbl);
  if (!table) return Fail(std::move(table.error()));
  GOPBuilder out(!table->intra_only);
  if (Status s = table->Walk(out); !s) return Fail(s.error());
  return std::move(out).Finish();
}

Result<TrackGOPs> FragmentGOPs(ByteView moov, ByteView moof, int64_t moof_off) {
  auto track = FindVideoTrack(moov);
  if (!track) return Fail("no video track");
  GOPBuilder out(true);
  auto body = moof.size() >= 8 ? moof.subspan(8) : ByteView{};
  if (Status s = FragmentSamples(body, moof_off, track->id, TrackExtends(moov, track->id), out); !s) {
    return Fail(s.error());
  }
  return std::move(out).Finish();
}

namespace {

constexpr int64_t kMaxIndexBox = 16 << 20;

// What an index box ("sidx", or the "tfra" of a trailing "mfra") says of a
// run of fragments: their byte ranges, each marked when it starts with a
// sync sample of the track. GOPs to the grain of a fragment, without a read
// of any "moof".
struct FragmentIndex {
  struct Segment {
    int64_t off = 0, len = 0;
    bool sync = false;
  };
  std::vector<Segment> segments{};
  int64_t end = 0;  // the walk resumes here
};

// A "sidx" of `track` whose references are all media, anchored at the byte
// after the box; none when it points past the file's end (a cut file, whose
// fragments are walked instead).
std::optional<FragmentIndex> ParseSidx(ByteView body, int64_t anchor, uint32_t track, int64_t size) {
  Fields f(body);
  if (!f.Has(12)) return std::nullopt;
  const uint32_t version = f.U32() >> 24;
  if (f.U32() != track) return std::nullopt;
  f.Skip(4);  // timescale
  uint64_t first = 0;
  if (version == 0) {
    if (!f.Has(12)) return std::nullopt;
    f.Skip(4);
    first = f.U32();
  } else {
    if (!f.Has(20)) return std::nullopt;
    f.Skip(8);
    first = f.U64();
  }
  const uint32_t count = f.U32() & 0xffff;
  if (count == 0 || !f.Has(size_t(count) * 12) || first > uint64_t(size - anchor)) return std::nullopt;
  FragmentIndex out;
  int64_t off = anchor + int64_t(first);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ref = f.U32();
    f.Skip(4);  // duration
    const uint32_t sap = f.U32();
    const int64_t len = ref & 0x7fffffff;
    if ((ref >> 31) != 0 || len > size - off) return std::nullopt;
    out.segments.push_back({off, len, (sap >> 31) != 0});
    off += len;
  }
  out.end = off;
  return out;
}

// The fragments that hold sync samples of `track`, from the "tfra" boxes of
// an "mfra" at `mfra_off`: each runs to the next one listed, the last to the
// "mfra"; fragments before the first listed hold no sync sample.
std::optional<FragmentIndex> ParseMfra(ByteView body, int64_t mfra_off, int64_t first_moof, uint32_t track) {
  size_t pos = 0;
  while (auto box = NextChild(body, pos)) {
    if (box->type != "tfra") continue;
    Fields f(box->body);
    if (!f.Has(16)) return std::nullopt;
    const bool wide = (f.U32() >> 24) == 1;
    if (f.U32() != track) continue;
    const uint32_t lengths = f.U32();
    const uint32_t count = f.U32();
    const size_t times = wide ? 16 : 8;
    const size_t entry = times + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    if (count == 0 || !f.Has(size_t(count) * entry)) return std::nullopt;
    std::vector<int64_t> moofs;
    moofs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      f.Skip(times / 2);  // presentation time
      uint64_t moof = wide ? f.U64() : f.U32();
      f.Skip(entry - times);
      if (moof < uint64_t(first_moof) || moof >= uint64_t(mfra_off)) return std::nullopt;
      moofs.push_back(int64_t(moof));
    }
    std::ranges::sort(moofs);
    moofs.erase(std::unique(moofs.begin(), moofs.end()), moofs.end());
    FragmentIndex out{.end = mfra_off};
    if (moofs.front() > first_moof) out.segments.push_back({first_moof, moofs.front() - first_moof, false});
    for (size_t k = 0; k < moofs.size(); ++k) {
      int64_t next = k + 1 < moofs.size() ? moofs[k + 1] : mfra_off;
      out.segments.push_back({moofs[k], next - moofs[k], true});
    }
    return out;
  }
  return std::nullopt;
}

// A whole box of `len` bytes at `off`, or none when it is cut short.
Result<std::optional<Bytes>> ReadBox(const ReadAt& read, int64_t size, int64_t off, int64_t len) {
  auto box = ReadFull(read, size, off, len);
  if (box) return std::optional<Bytes>(std::move(*box));
  if (box.error().Is(kEndOfFile)) return std::optional<Bytes>();
  return Fail(std::move(box.error()));
}

// The "mfra" that a finished fragmented file ends with, found through the
// "mfro" box in its last 16 bytes.
Result<std::optional<FragmentIndex>> TrailingIndex(const ReadAt& read, int64_t size, int64_t first_moof,
                                                   uint32_t track) {
  if (size - first_moof < 32) return std::optional<FragmentIndex>();
  auto tail = ReadBox(read, size, size - 16, 16);
  if (!tail) return Fail(std::move(tail.error()));
  if (!*tail || U32(**tail, 0) != 16 || TypeAt(**tail, 4) != "mfro") return std::optional<FragmentIndex>();
  const int64_t mfra_size = U32(**tail, 12);
  if (mfra_size < 32 || mfra_size > kMaxIndexBox || mfra_size > size - first_moof) {
    return std::optional<FragmentIndex>();
  }
  const int64_t mfra_off = size - mfra_size;
  auto mfra = ReadBox(read, size, mfra_off, mfra_size);
  if (!mfra) return Fail(std::move(mfra.error()));
  if (!*mfra || U32(**mfra, 0) != uint32_t(mfra_size) || TypeAt(**mfra, 4) != "mfra") {
    return std::optional<FragmentIndex>();
  }
  return ParseMfra(ByteView(**mfra).subspan(8), mfra_off, first_moof, track);
}

// The GOPs of the video track: its sample table, then its fragments in file
// order, from an index box where one covers them and from each "moof"
// otherwise. A fragment that cannot be read to its end (a file cut short)
// ends the list; one that is malformed loses the rest of its samples, and
// the GOP before it runs on into the next fragment.
Result<std::optional<TrackGOPs>> VideoGOPs(const ReadAt& read, int64_t size, ByteView moov, const VideoTrack& track,
                                           const std::vector<Range>& moofs, const std::optional<FragmentIndex>& indexed) {
  auto table = ParseSampleTable(*track.stbl);
  if (!table) return std::optional<TrackGOPs>();
  const bool fragmented = !moofs.empty() || indexed;
  GOPBuilder out(fragmented || !table->intra_only);
  if (!table->Walk(out)) return std::optional<TrackGOPs>();
  const SampleDefaults trex = TrackExtends(moov, track.id);
  const std::vector<FragmentIndex::Segment> none;
  const auto& segments = indexed ? indexed->segments : none;
  auto seg = segments.begin();
  for (const Range& moof : moofs) {
    for (; seg != segments.end() && seg->off < moof.off; ++seg) {
      if (!out.AddRun(seg->off, seg->len, seg->sync)) return std::optional<TrackGOPs>();
    }
    if (moof.len > kMaxMoovSize) break;
    auto box = ReadBox(read, size, moof.off, moof.len);
    if (!box) return Fail(Wrap("read moof", std::move(box.error())));
    if (!*box) break;
    Status s = FragmentSamples(ByteView(**box).subspan(8), moof.off, track.id, trex, out);
    if (!s && s.error().Is(kTooManySamples)) break;
  }
  for (; seg != segments.end(); ++seg) {
    if (!out.AddRun(seg->off, seg->len, seg->sync)) break;
  }
  return std::optional<TrackGOPs>(std::move(out).Finish());
}

}  // namespace

Result<Layout> ParseMP4(const ReadAt& read, int64_t size) {
  static constexpr std::array<std::string_view, 6> kFirstTypes = {"ftyp", "moov", "wide",
                                                                  "mdat", "free", "skip"};
  Layout layout;
  std::optional<Range> moov;
  Bytes moov_box;
  ByteView moov_body;
  std::optional<VideoTrack> video;  // views into moov_box
  bool ftyp = false;
  std::vector<Range> moofs;
  std::optional<FragmentIndex> indexed;
  bool tail_looked = false;
  for (int64_t off = 0; size - off >= 8;) {
    auto h = ReadBoxHeader(read, size, off);
    if (!h) {
      // A file too short or malformed at its first box is simply not ours; a
      // failing reader is still reported, so that an unreachable owner is
      // not mistaken for a file of another kind.
      bool read_failed = !h.error().Is(kBadBoxSize) && !h.error().Is(kEndOfFile);
      if (off == 0 && !read_failed) return Fail(kNotMP4);
      // Past a complete moov, stray bytes or a box cut short (a card pulled
      // while recording) only end the walk.
      if (moov && !read_failed) break;
      return Fail(std::move(h.error()));
    }
    if (off == 0 && std::ranges::find(kFirstTypes, h->type) == kFirstTypes.end()) {
      return Fail(kNotMP4);
    }
    if (h->type == "ftyp") {
      layout.index.push_back({off, h->size});
      ftyp = true;
    } else if (h->type == "moov") {
      // Read when met, so that the fragments after it can be followed; a
      // later one replaces it.
      moov = Range{off, h->size};
      video.reset();
      if (h->size <= kMaxMoovSize) {
        // A short read leaves the missing tail as zeros.
        moov_box.assign(size_t(h->size), 0);
        auto got = read(off, h->size);
        if (!got && !got.error().Is(kEndOfFile)) return Fail(Wrap("read moov", std::move(got.error())));
        if (got) std::memcpy(moov_box.data(), got->data(), std::min(got->size(), moov_box.size()));
        moov_body = ByteView(moov_box).subspan(size_t(h->header));
        video = FindVideoTrack(moov_body);
      }
    } else if (h->type == "sidx" && video && !indexed && h->size <= kMaxIndexBox) {
      auto box = ReadBox(read, size, off, h->size);
      if (!box) return Fail(std::move(box.error()));
      if (*box) indexed = ParseSidx(ByteView(**box).subspan(size_t(h->header)), off + h->size, video->id, size);
    } else if (h->type == "moof" && h->header == 8 && video) {
      if (!indexed && !tail_looked) {
        tail_looked = true;
        auto tail = TrailingIndex(read, size, off, video->id);
        if (!tail) return Fail(std::move(tail.error()));
        indexed = std::move(*tail);
      }
      // Fragments an index box covers need no walk.
      if (indexed && off < indexed->end && off >= indexed->segments.front().off) {
        off = indexed->end;
        continue;
      }
      moofs.push_back({off, h->size});
    }
    off += h->size;
  }
  if (!moov) return Fail(ftyp ? kNoMoov : kNotMP4);
  if (moov->len > kMaxMoovSize) {
    return Fail(Error(kMoovTooLarge, fmt::format("moov box is {} bytes; too large", moov->len)));
  }
  layout.index.push_back(*moov);
  if (video && video->stbl) {
    auto gops = VideoGOPs(read, size, moov_body, *video, moofs, indexed);
    if (!gops) return Fail(std::move(gops.error()));
    if (*gops) {
      layout.gops = std::move((*gops)->gops);
      layout.intra_only = (*gops)->intra_only;
    }
  }
  return layout;
}

ReadAt MemoryReader(ByteView data) {
  return [data](int64_t off, int64_t len) -> Result<Bytes> {
    if (off < 0 || len < 0) return Fail(fmt::format("read of {} bytes at {}", len, off));
    if (off >= int64_t(data.size())) return Bytes{};
    auto part = data.subspan(size_t(off), size_t(std::min<int64_t>(len, int64_t(data.size()) - off)));
    return Bytes(part.begin(), part.end());
  };
}

}  // namespace fwk::media
