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

// The "stbl" of the first video track. Only the first track whose handler is
// "vide" counts, even when its own tables are missing.
std::optional<ByteView> VideoSampleTable(ByteView moov) {
  size_t pos = 0;
  while (auto box = NextChild(moov, pos)) {
    if (box->type != "trak") continue;
    auto mdia = Child(box->body, "mdia");
    if (!mdia) continue;
    auto hdlr = Child(*mdia, "hdlr");
    if (!hdlr || hdlr->size() < 12 || TypeAt(*hdlr, 8) != "vide") continue;
    auto minf = Child(*mdia, "minf");
    if (!minf) return std::nullopt;
    return Child(*minf, "stbl");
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
  if (s.count > kMaxSamples) return Fail("absurd sample count");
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
  auto sizes = ParseStsz(Child(stbl, "stsz"));
  if (!sizes) return Fail(std::move(sizes.error()));
  auto chunks = ParseChunkOffsets(stbl);
  if (!chunks) return Fail(std::move(chunks.error()));
  auto stsc = ParseTable(Child(stbl, "stsc"), 12, "stsc");
  if (!stsc) return Fail(std::move(stsc.error()));
  auto stss_body = Child(stbl, "stss");
  std::optional<Table> stss;
  if (stss_body) {
    auto t = ParseTable(stss_body, 4, "stss");
    if (!t) return Fail(std::move(t.error()));
    stss = *t;
  }

  const uint32_t count = sizes->count;
  // Sync samples as a set: out-of-range numbers dropped, repeats counted once.
  std::vector<bool> sync;
  uint32_t syncs = 0;
  if (stss) {
    sync.assign(count, false);
    for (uint32_t i = 0; i < stss->count; ++i) {
      uint32_t number = U32(stss->entries, size_t(i) * 4);
      if (number == 0 || number > count || sync[number - 1]) continue;
      sync[number - 1] = true;
      ++syncs;
    }
  }
  const bool intra_only = !stss || syncs == count;

  TrackGOPs out{.intra_only = intra_only};
  if (!intra_only) {
    // The first sample always starts a GOP.
    if (count > 0 && !sync[0]) {
      sync[0] = true;
      ++syncs;
    }
    out.gops.reserve(syncs);
  }

  // Samples lie back to back within each chunk. While walking, a GOP's
  // range holds its lowest offset in off and its highest end in len.
  SamplesPerChunk per_chunk(*stsc);
  uint32_t sample = 0;
  for (uint32_t k = 0; k < chunks->table.count && sample < count; ++k) {
    uint64_t off = chunks->At(k);
    uint32_t n = std::min(per_chunk.For(k), count - sample);
    for (uint32_t j = 0; j < n; ++j, ++sample) {
      uint32_t size = sizes->At(sample);
      if (off > uint64_t(kMaxOffset) - size) {
        return Fail(fmt::format("sample {} lies past the largest file offset", sample));
      }
      int64_t end = int64_t(off + size);
      if (!intra_only) {
        if (sync[sample]) {
          out.gops.push_back({int64_t(off), end});
        } else {
          Range& g = out.gops.back();
          g.off = std::min(g.off, int64_t(off));
          g.len = std::max(g.len, end);
        }
      }
      off += size;
    }
  }
  if (sample < count) return Fail("stsc/stco describe fewer samples than stsz");
  for (Range& g : out.gops) g.len -= g.off;
  std::ranges::sort(out.gops, {}, &Range::off);
  return out;
}

Result<Layout> ParseMP4(const ReadAt& read, int64_t size) {
  static constexpr std::array<std::string_view, 6> kFirstTypes = {"ftyp", "moov", "wide",
                                                                  "mdat", "free", "skip"};
  Layout layout;
  std::optional<Range> moov;
  int64_t moov_header = 8;
  bool ftyp = false;
  for (int64_t off = 0; size - off >= 8;) {
    auto h = ReadBoxHeader(read, size, off);
    if (!h) {
      // A file too short or malformed at its first box is simply not ours; a
      // failing reader is still reported, so that an unreachable owner is
      // not mistaken for a file of another kind.
      bool read_failed = !h.error().Is(kBadBoxSize) && !h.error().Is(kEndOfFile);
      if (off == 0 && !read_failed) return Fail(kNotMP4);
      return Fail(std::move(h.error()));
    }
    if (off == 0 && std::ranges::find(kFirstTypes, h->type) == kFirstTypes.end()) {
      return Fail(kNotMP4);
    }
    if (h->type == "ftyp") {
      layout.index.push_back({off, h->size});
      ftyp = true;
    } else if (h->type == "moov") {
      moov = Range{off, h->size};
      moov_header = h->header;
    }
    off += h->size;
  }
  if (!moov) return Fail(ftyp ? kNoMoov : kNotMP4);
  if (moov->len > kMaxMoovSize) {
    return Fail(Error(kMoovTooLarge, fmt::format("moov box is {} bytes; too large", moov->len)));
  }
  layout.index.push_back(*moov);

  // A short read leaves the missing tail as zeros.
  Bytes box(size_t(moov->len), 0);
  auto got = read(moov->off, moov->len);
  if (!got && !got.error().Is(kEndOfFile)) return Fail(Wrap("read moov", std::move(got.error())));
  if (got) std::memcpy(box.data(), got->data(), std::min(got->size(), box.size()));

  auto body = ByteView(box).subspan(size_t(moov_header));
  if (auto stbl = VideoSampleTable(body)) {
    if (auto track = SampleTableGOPs(*stbl)) {
      layout.gops = std::move(track->gops);
      layout.intra_only = track->intra_only;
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
