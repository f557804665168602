/*
 * Tests ParseMP4, SampleTableGOPs, FragmentGOPs and Layout::GOPAt against MP4 files built in
 * memory from box helpers. The top-level cases check either the ranges ParseMP4 puts in the index
 * (each ftyp and the last moov) or the exact error text and ErrorId it returns. Logging readers
 * record every (offset, length) read, which shows that only box headers and the moov body are
 * read, never past the claimed size. The track, sample-table and fragment cases check the GOP byte
 * ranges derived from stsz, stco/co64, stsc and stss, or from trex, tfhd and trun, and when a
 * track counts as intra-only.
 */
#include "media/mp4.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/mp4_boxes.h"

namespace fwk::media {
namespace {

using namespace test;
using test::PrintTo;

// A reader over bytes that may be fewer than the file size claims (a file
// cut short under its reader), logging every read and failing the test on
// any read past the claimed size.
struct LoggingReader {
  // The bytes actually served, which may be fewer than `size`.
  Bytes data;
  // The file size given to the parser; reads are checked against this, not against `data.size()`.
  int64_t size = 0;
  // Each read in call order, compared whole against expected sequences in some tests.
  std::vector<std::pair<int64_t, int64_t>> reads{};

  // The closure captures `this`, so the LoggingReader must outlive every call made through the
  // returned ReadAt.
  ReadAt Reader() {
    return [this](int64_t off, int64_t len) -> Result<Bytes> {
      reads.emplace_back(off, len);
      EXPECT_GE(off, 0);
      // The bound is the claimed size, so a case like DataEndsBeforeSize may read past the held
      // bytes without failing this check.
      EXPECT_LE(off + len, size) << "read of " << len << " at " << off;
      return MemoryReader(data)(off, len);
    };
  }
};

// A negative `size` claims the bytes' own length; DataEndsBeforeSize passes 100 for 52 held bytes.
Result<Layout> Parse(const Bytes& file, int64_t size = -1) {
  LoggingReader r{file, size < 0 ? int64_t(file.size()) : size};
  return ParseMP4(r.Reader(), r.size);
}

// One top-level case: an empty `error` means the file must parse and yield `index`.
struct TopCase {
  std::string name;
  Bytes file;
  std::vector<Range> index{};  // when it parses
  std::string error{};         // when it does not
  // When set, the error must also match this ErrorId, not just its text.
  const ErrorId* id = nullptr;
  int64_t size = -1;  // the file size the reader claims, when not the bytes'
};

class TopLevel : public testing::TestWithParam<TopCase> {};

TEST_P(TopLevel, IndexOrError) {
  const TopCase& c = GetParam();
  auto layout = Parse(c.file, c.size);
  // These files hold no tracks, so a successful parse must also report no GOPs and not intra-only.
  if (c.error.empty()) {
    ASSERT_TRUE(layout) << layout.error().Text();
    EXPECT_EQ(layout->index, c.index);
    EXPECT_TRUE(layout->gops.empty());
    EXPECT_FALSE(layout->intra_only);
    return;
  }
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().Text(), c.error);
  if (c.id != nullptr) {
    EXPECT_TRUE(layout.error().Is(*c.id));
  }
}

const Bytes kMoov = Box("moov", {});  // 8 bytes
const Bytes kFtyp = Ftyp();           // 24 bytes

// Worked offsets: in QuickTimeWideFirst, wide (8) and mdat (8+4) put moov at 20. In LargeSize, the
// 16-byte large header plus 20 payload bytes after the 24-byte ftyp put moov at 60. In
// EveryFtypLastMoov, the second ftyp sits at 24+8=32 and the last moov at 56 with 8+4 bytes. In
// LargeSizePastSignedRange, 2^63+5 is above the int64 maximum and is refused. DataEndsBeforeSize
// fails at 52 (24 ftyp + 28 mdat), where the claimed 100 bytes go on but the data ends.
INSTANTIATE_TEST_SUITE_P(
    Boxes, TopLevel,
    testing::Values(
        TopCase{.name = "MoovWithoutFtyp", .file = kMoov, .index = {{0, 8}}},
        TopCase{.name = "QuickTimeWideFirst",
                .file = Cat({RawBox("wide", 8), Box("mdat", Bytes(4)), kMoov}),
                .index = {{20, 8}}},
        TopCase{.name = "MdatSizeZeroRunsToEnd",
                .file = Cat({kFtyp, kMoov, RawBox("mdat", 0, Box("moov", Bytes(10)))}),
                .index = {{0, 24}, {24, 8}}},
        TopCase{.name = "LargeSize",
                .file = Cat({kFtyp, LargeBox("mdat", Bytes(20)), kMoov}),
                .index = {{0, 24}, {60, 8}}},
        TopCase{.name = "EveryFtypLastMoov",
                .file = Cat({kFtyp, kMoov, kFtyp, Box("moov", Bytes(4))}),
                .index = {{0, 24}, {32, 24}, {56, 12}}},
        TopCase{.name = "TailUnderEightBytesIgnored",
                .file = Cat({kFtyp, kMoov, Bytes(7, 0xff)}),
                .index = {{0, 24}, {24, 8}}},
        TopCase{.name = "Empty", .file = {}, .error = kNotMP4.text, .id = &kNotMP4},
        TopCase{.name = "UnderEightBytes",
                .file = {0, 0, 0, 7, 'f', 't', 'y'},
                .error = kNotMP4.text,
                .id = &kNotMP4},
        TopCase{.name = "UnknownFirstBox",
                .file = Cat({RawBox("RIFF", 16, Bytes(8)), kMoov}),
                .error = kNotMP4.text,
                .id = &kNotMP4},
        TopCase{.name = "BadSizeAtStart",
                .file = Cat({RawBox("ftyp", 4, Bytes(8)), kMoov}),
                .error = kNotMP4.text,
                .id = &kNotMP4},
        TopCase{.name = "FtypWithoutMoov",
                .file = Cat({kFtyp, Box("mdat", Bytes(100))}),
                .error = kNoMoov.text,
                .id = &kNoMoov},
        // Size 1 takes the next 8 bytes, here the moov header, as the size.
        TopCase{.name = "SizeOne",
                .file = Cat({kFtyp, RawBox("free", 1), kMoov}),
                .error = R"(box "free" at 24 has bad size 36195757942)",
                .id = &kBadBoxSize},
        TopCase{.name = "SizeBelowHeader",
                .file = Cat({kFtyp, RawBox("free", 4), kMoov}),
                .error = R"(box "free" at 24 has bad size 4)",
                .id = &kBadBoxSize},
        TopCase{.name = "LargeSizeBelowHeader",
                .file = Cat({kFtyp, LargeBox("mdat", {}, 8), kMoov}),
                .error = R"(box "mdat" at 24 has bad size 8)",
                .id = &kBadBoxSize},
        TopCase{.name = "LargeSizePastSignedRange",
                .file = Cat({kFtyp, LargeBox("mdat", Bytes(8), (uint64_t(1) << 63) + 5)}),
                .error = R"(box "mdat" at 24 has bad size 9223372036854775813)",
                .id = &kBadBoxSize},
        // After a complete moov, a box cut short only ends the walk.
        TopCase{.name = "BoxPastEndOfFileAfterMoov",
                .file = Cat({kFtyp, kMoov, RawBox("mdat", 1000, Bytes(10))}),
                .index = {{0, 24}, {24, 8}}},
        TopCase{.name = "BoxPastEndOfFileBeforeMoov",
                .file = Cat({kFtyp, RawBox("mdat", 1000, Bytes(10)), kMoov}),
                .error = R"(box "mdat" at 24 has bad size 1000)",
                .id = &kBadBoxSize},
        TopCase{.name = "OddTypeQuoted",
                .file = Cat({kFtyp, RawBox("a\"\n\x01", 2)}),
                .error = R"(box "a\"\n\x01" at 24 has bad size 2)",
                .id = &kBadBoxSize},
        // The size form 1 needs 16 header bytes and only 12 are left.
        TopCase{.name = "LargeHeaderCutShort",
                .file = Cat({kFtyp, RawBox("mdat", 1, Bytes(4))}),
                .error = "unexpected end of file",
                .id = &kEndOfFile},
        // The reader holds less than the size it was given.
        TopCase{.name = "DataEndsBeforeSize",
                .file = Cat({kFtyp, Box("mdat", Bytes(20))}),
                .error = "box header at 52: unexpected end of file",
                .id = &kEndOfFile,
                .size = 100}),
    [](const auto& info) { return info.param.name; });

// A file of `size` bytes that holds only `head`; reads past it answer short.
struct SparseFile {
  // The only bytes held; reads beyond them come back short.
  Bytes head;
  // Claimed file size; reads past it fail the test.
  int64_t size;
  // Each read as (offset, length), in call order.
  std::vector<std::pair<int64_t, int64_t>> reads{};
  // Eight-byte box header reads still succeed, so with this set the failure lands on the first
  // body read.
  std::optional<Error> fail_reads_over{};  // fail any read longer than 16 bytes
  ReadAt Reader() {
    return [this](int64_t off, int64_t len) -> Result<Bytes> {
      reads.emplace_back(off, len);
      EXPECT_LE(off + len, size);
      if (len > 16 && fail_reads_over) return Fail(*fail_reads_over);
      return MemoryReader(head)(off, len);
    };
  }
};

// 300000000 bytes is over kMaxMoovSize, and the read log shows the limit is applied from the
// 8-byte header alone, before any body read.
TEST(ParseMP4, MoovOverLimitIsRefusedUnread) {
  SparseFile f{RawBox("moov", 300000000), 300000000};
  auto layout = ParseMP4(f.Reader(), f.size);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().Text(), "moov box is 300000000 bytes; too large");
  EXPECT_TRUE(layout.error().Is(kMoovTooLarge));
  EXPECT_EQ(f.reads, (std::vector<std::pair<int64_t, int64_t>>{{0, 8}}));
}

// At exactly the limit the whole box, header included, is read from offset 0; only 8 bytes exist,
// so the rest arrives short and the parse still succeeds with the moov as the only index range.
TEST(ParseMP4, MoovAtLimitIsReadAndShortReadCountsAsZeros) {
  const int64_t size = kMaxMoovSize;
  SparseFile f{RawBox("moov", uint32_t(size)), size};
  auto layout = ParseMP4(f.Reader(), size);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->index, (std::vector<Range>{{0, size}}));
  EXPECT_EQ(f.reads, (std::vector<std::pair<int64_t, int64_t>>{{0, 8}, {0, size}}));
}

inline const ErrorId kGone{"device gone"};

TEST(ParseMP4, MoovReadErrorIsWrapped) {
  // 132 = 24 ftyp + 8 moov header + 100 payload; both header reads pass, and the 108-byte moov
  // read fails with kGone.
  SparseFile f{Cat({kFtyp, Box("moov", Bytes(100))}), 132, {}, Error(kGone)};
  auto layout = ParseMP4(f.Reader(), f.size);
  ASSERT_FALSE(layout);
  // The read error keeps its identity under the "read moov: " prefix.
  EXPECT_EQ(layout.error().Text(), "read moov: device gone");
  EXPECT_TRUE(layout.error().Is(kGone));
}

// An owner that cannot be reached must not pass for a file of another kind.
TEST(ParseMP4, FailingReaderAtStartIsNotNotMP4) {
  // The first read fails, so the error carries the "box header at 0" prefix and must not be
  // reported as kNotMP4.
  auto layout = ParseMP4([](int64_t, int64_t) -> Result<Bytes> { return Fail(kGone); }, 1000);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().Text(), "box header at 0: device gone");
  EXPECT_TRUE(layout.error().Is(kGone));
  EXPECT_FALSE(layout.error().Is(kNotMP4));
}

// A track with 90 samples of 100 bytes from offset 1000 and sync samples
// 1, 31 and 61: GOPs of 3000 bytes.
Bytes NinetySamples(std::vector<uint32_t> sync) {
  // Uniform size 100, 90 samples, one chunk at 1000 holding all 90 from chunk 1; with sync 1, 31
  // and 61, samples 1–30 span 1000..4000, giving the first 3000-byte GOP.
  return Cat({Stsz(100, 90), Table32("stco", {1000}), Stsc({{1, 90}}), Table32("stss", sync)});
}
const std::vector<Range> kNinetyGOPs = {{1000, 3000}, {4000, 3000}, {7000, 3000}};

TEST(ParseMP4, ReadsHeadersAndMoovOnly) {
  Bytes moov = Box("moov", Trak("vide", NinetySamples({1, 31, 61})));
  Bytes file = Cat({kFtyp, Box("free", Bytes(10)), Box("mdat", Bytes(2000)), moov});
  LoggingReader r{file, int64_t(file.size())};
  auto layout = ParseMP4(r.Reader(), r.size);
  ASSERT_TRUE(layout) << layout.error().Text();
  // 24 ftyp, then free at 8+10, then mdat at 8+2000, so moov starts at 2050.
  const int64_t moov_off = 24 + 18 + 2008;
  EXPECT_EQ(layout->index, (std::vector<Range>{{0, 24}, {moov_off, int64_t(moov.size())}}));
  EXPECT_EQ(layout->gops, kNinetyGOPs);
  // Headers at 0, 24 and 42, the moov header, then the whole moov; nothing inside free or mdat is
  // read.
  EXPECT_EQ(r.reads, (std::vector<std::pair<int64_t, int64_t>>{
                         {0, 8}, {24, 8}, {42, 8}, {moov_off, 8}, {moov_off, moov.size()}}));
}

struct TrackCase {
  std::string name;
  Bytes moov;
  std::vector<Range> gops{};
  bool intra_only = false;
};

class Tracks : public testing::TestWithParam<TrackCase> {};

TEST_P(Tracks, FirstVideoTrack) {
  const TrackCase& c = GetParam();
  // Putting moov right after the 24-byte ftyp fixes its index range at {24, size}.
  Bytes file = Cat({kFtyp, c.moov});
  auto layout = Parse(file);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->index, (std::vector<Range>{{0, 24}, {24, int64_t(c.moov.size())}}));
  EXPECT_EQ(layout->gops, c.gops);
  EXPECT_EQ(layout->intra_only, c.intra_only);
}

// A "soun" track with valid tables, used to show that non-video tracks give no GOPs.
const Bytes kAudioTrack = Trak("soun", Cat({Stsz(10, 4), Table32("stco", {50}), Stsc({{1, 4}})}));

// In BrokenFirstVideoTrack, the first video track lacks stsc and stss: the parse still succeeds
// with no GOPs, and the second, valid track is not used. In ShortHandlerPassedOver, an 11-byte
// hdlr is passed over without error. ChildBoxesWithLargeAndZeroSizes shows that size forms 1 and 0
// are honoured inside moov as well as at the top level.
INSTANTIATE_TEST_SUITE_P(
    Moov, Tracks,
    testing::Values(
        TrackCase{.name = "AudioBeforeVideo",
                  .moov = Box("moov", Cat({kAudioTrack, Trak("vide", NinetySamples({1, 31, 61}))})),
                  .gops = kNinetyGOPs},
        TrackCase{.name = "AudioOnly", .moov = Box("moov", kAudioTrack)},
        TrackCase{.name = "NoStssIsIntraOnly",
                  .moov = Box("moov", Trak("vide", Cat({Stsz(100, 3), Table32("stco", {0}),
                                                        Stsc({{1, 3}})}))),
                  .intra_only = true},
        TrackCase{.name = "FirstVideoTrackWins",
                  .moov = Box("moov", Cat({Trak("vide", NinetySamples({1, 31, 61})),
                                           Trak("vide", NinetySamples({1}))})),
                  .gops = kNinetyGOPs},
        // Only the first video track counts, even when its tables are broken.
        TrackCase{.name = "BrokenFirstVideoTrack",
                  .moov = Box("moov", Cat({Trak("vide", Cat({Stsz(100, 90), Table32("stco", {0})})),
                                           Trak("vide", NinetySamples({1, 31, 61}))}))},
        TrackCase{.name = "MoovWithLargeSize",
                  .moov = LargeBox("moov", Trak("vide", NinetySamples({1, 31, 61}))),
                  .gops = kNinetyGOPs},
        TrackCase{.name = "ChildBoxesWithLargeAndZeroSizes",
                  .moov = Box("moov", LargeBox("trak", Box("mdia", Cat({Hdlr("vide"),
                                                   RawBox("minf", 0, Box("stbl",
                                                       NinetySamples({1, 31, 61})))})))),
                  .gops = kNinetyGOPs},
        TrackCase{.name = "ShortHandlerPassedOver",
                  .moov = Box("moov", Box("trak", Box("mdia", Box("hdlr", Bytes(11)))))}),
    [](const auto& info) { return info.param.name; });

struct TableCase {
  std::string name;
  Bytes stbl;
  std::vector<Range> gops{};
  bool intra_only = false;
  std::string error{};
};

class SampleTables : public testing::TestWithParam<TableCase> {};

TEST_P(SampleTables, GOPsOrError) {
  const TableCase& c = GetParam();
  // Called directly on the stbl body, without a file or reader.
  auto track = SampleTableGOPs(c.stbl);
  if (!c.error.empty()) {
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(track) << track.error().Text();
  EXPECT_EQ(track->gops, c.gops);
  EXPECT_EQ(track->intra_only, c.intra_only);
}

// SampleOffsetOverflow puts the chunk at this maximum minus 15: sample 0 ends at max−5, and sample
// 1 would end at max+5.
constexpr uint64_t kMaxOffset = std::numeric_limits<int64_t>::max();

// Worked GOPs: in StscRunsApply, chunks 1–2 hold 10 samples and chunks 3–4 hold 5, so sync samples
// 1, 11, 21 and 26 start at 10000, 20000, 30000 and 40000 with 100, 100, 50 and 50 bytes. In
// EnvelopeOfInterleavedChunks, GOP 1 covers samples at 500 and 100, spanning 100..550 = 450. In
// RepeatedSyncCountedOnce, sizes 5, 6 and 7 give {0,5} and {5,13}. In
// ChunksBeforeFirstStscEntryAreEmpty, chunk 1 holds nothing, so the samples start at 200.
// AbsurdCount uses 50000001 samples.
INSTANTIATE_TEST_SUITE_P(
    Stbl, SampleTables,
    testing::Values(
        TableCase{.name = "SyncFirst", .stbl = NinetySamples({1, 31, 61}), .gops = kNinetyGOPs},
        TableCase{.name = "SampleZeroAdded", .stbl = NinetySamples({31, 61}), .gops = kNinetyGOPs},
        TableCase{.name = "SyncUnsortedAndOutOfRange",
                  .stbl = NinetySamples({61, 0, 31, 91, 1}),
                  .gops = kNinetyGOPs},
        TableCase{.name = "EmptyStssIsOneGOP",
                  .stbl = NinetySamples({}),
                  .gops = {{1000, 9000}}},
        TableCase{.name = "EverySampleSync",
                  .stbl = Cat({Stsz(0, 3, {5, 6, 7}), Table32("stco", {0}), Stsc({{1, 3}}),
                               Table32("stss", {3, 1, 2})}),
                  .intra_only = true},
        // Three entries but only two samples: not every frame is a key frame.
        TableCase{.name = "RepeatedSyncCountedOnce",
                  .stbl = Cat({Stsz(0, 3, {5, 6, 7}), Table32("stco", {0}), Stsc({{1, 3}}),
                               Table32("stss", {1, 2, 2})}),
                  .gops = {{0, 5}, {5, 13}}},
        TableCase{.name = "StscRunsApply",
                  .stbl = Cat({Stsz(10, 30), Table32("stco", {10000, 20000, 30000, 40000}),
                               Stsc({{1, 10}, {3, 5}}), Table32("stss", {1, 11, 21, 26})}),
                  .gops = {{10000, 100}, {20000, 100}, {30000, 50}, {40000, 50}}},
        TableCase{.name = "ChunksBeforeFirstStscEntryAreEmpty",
                  .stbl = Cat({Stsz(10, 3), Table32("stco", {100, 200}), Stsc({{2, 3}}),
                               Table32("stss", {1, 2})}),
                  .gops = {{200, 10}, {210, 20}}},
        TableCase{.name = "SurplusChunksIgnored",
                  .stbl = Cat({Stsz(10, 3), Table32("stco", {0, 100, 200}), Stsc({{1, 2}}),
                               Table32("stss", {1, 3})}),
                  .gops = {{0, 20}, {100, 10}}},
        TableCase{.name = "SortedByOffset",
                  .stbl = Cat({Stsz(10, 4), Table32("stco", {3000, 1000}), Stsc({{1, 2}}),
                               Table32("stss", {1, 3})}),
                  .gops = {{1000, 20}, {3000, 20}}},
        // Chunks of one GOP around another's: the envelope spans the gap.
        TableCase{.name = "EnvelopeOfInterleavedChunks",
                  .stbl = Cat({Stsz(50, 3), Table32("stco", {500, 100, 300}), Stsc({{1, 1}}),
                               Table32("stss", {1, 3})}),
                  .gops = {{100, 450}, {300, 50}}},
        TableCase{.name = "Co64",
                  .stbl = Cat({Stsz(10, 4), Co64({5000000000}), Stsc({{1, 4}}),
                               Table32("stss", {1, 3})}),
                  .gops = {{5000000000, 20}, {5000000020, 20}}},
        TableCase{.name = "StcoBeforeCo64",
                  .stbl = Cat({Stsz(10, 2), Co64({5000000000}), Table32("stco", {7}),
                               Stsc({{1, 2}}), Table32("stss", {2})}),
                  .gops = {{7, 10}, {17, 10}}},
        TableCase{.name = "NoStsz", .stbl = Cat({Table32("stco", {0}), Stsc({{1, 1}})}),
                  .error = "bad stsz"},
        TableCase{.name = "BadStsz", .stbl = Box("stsz", Full32({0})), .error = "bad stsz"},
        TableCase{.name = "AbsurdCount", .stbl = Stsz(1, 50000001), .error = "absurd sample count"},
        TableCase{.name = "ShortStsz", .stbl = Stsz(0, 3, {1, 2}), .error = "short stsz"},
        TableCase{.name = "NoChunkOffsets", .stbl = Cat({Stsz(1, 1), Stsc({{1, 1}})}),
                  .error = "no chunk offsets"},
        TableCase{.name = "BadStco", .stbl = Cat({Stsz(1, 1), Box("stco", Bytes(4))}),
                  .error = "bad stco"},
        TableCase{.name = "ShortStco",
                  .stbl = Cat({Stsz(1, 1), Box("stco", Full32({0xffffffff, 0}))}),
                  .error = "short stco"},
        TableCase{.name = "BadCo64", .stbl = Cat({Stsz(1, 1), Box("co64", Bytes(7))}),
                  .error = "bad co64"},
        TableCase{.name = "ShortCo64",
                  .stbl = Cat({Stsz(1, 1), Box("co64", Full32({1, 0}))}),
                  .error = "short co64"},
        TableCase{.name = "NoStsc", .stbl = Cat({Stsz(1, 1), Table32("stco", {0})}),
                  .error = "bad stsc"},
        TableCase{.name = "ShortStsc",
                  .stbl = Cat({Stsz(1, 1), Table32("stco", {0}), Box("stsc", Full32({1, 1, 1}))}),
                  .error = "short stsc"},
        TableCase{.name = "BadStss",
                  .stbl = Cat({Stsz(1, 1), Table32("stco", {0}), Stsc({{1, 1}}),
                               Box("stss", Bytes(4))}),
                  .error = "bad stss"},
        TableCase{.name = "ShortStss",
                  .stbl = Cat({Stsz(1, 1), Table32("stco", {0}), Stsc({{1, 1}}),
                               Box("stss", Full32({2, 1}))}),
                  .error = "short stss"},
        TableCase{.name = "TooFewChunks",
                  .stbl = Cat({Stsz(10, 5), Table32("stco", {0}), Stsc({{1, 4}})}),
                  .error = "stsc/stco describe fewer samples than stsz"},
        TableCase{.name = "SampleOffsetOverflow",
                  .stbl = Cat({Stsz(10, 2), Co64({kMaxOffset - 15}), Stsc({{1, 2}}),
                               Table32("stss", {1})}),
                  .error = "sample 1 lies past the largest file offset"}),
    [](const auto& info) { return info.param.name; });

// A video track (ID 1) whose fragments take their sample size (100) and
// flags from "trex", a moof at 1000 with a run of 30 samples at data offset
// 200 from the moof, and an audio track fragment that must not count.
struct FragmentCase {
  // Case name.
  std::string name;
  uint32_t trex_flags;  // of every sample but the first, which is a sync sample
  // Expected GOPs, absolute file offsets.
  std::vector<Range> gops;
  // Expected when every sample is sync.
  bool intra_only = false;
};

class Fragments : public testing::TestWithParam<FragmentCase> {};

// The body of a moov with video track 1 and its "trex" sample flags.
Bytes FragmentedMoov(uint32_t trex_flags) {
  // Full32 adds the version/flags word; these five words place track ID 1 in tkhd, matching the
  // trex below.
  Bytes tkhd = Full32({0, 0, 1, 0, 0});
  // trex values in order: track ID 1, description index 1, duration 0, size 100, then the per-case
  // sample flags.
  return Cat({Box("trak", Cat({Box("tkhd", tkhd), Box("mdia", Hdlr("vide"))})),
              Box("mvex", Box("trex", Full32({1, 1, 0, 100, trex_flags})))});
}

// Version 0 and these flags, then the values.
Bytes Flagged(uint32_t flags, std::initializer_list<uint64_t> values) {
  // Put32 writes flags as the whole version/flags word, so the version byte is 0 while flags fit
  // in 24 bits.
  Bytes b;
  Put32(b, flags);
  for (uint64_t v : values) Put32(b, v);
  return b;
}

TEST_P(Fragments, DefaultsFromTrex) {
  const FragmentCase& c = GetParam();
  Bytes moov = FragmentedMoov(c.trex_flags);
  // tfhd: default-base-is-moof; trun: data offset and first sample flags.
  Bytes video = Box("traf", Cat({Box("tfhd", Flagged(0x20000, {1})), Box("trun", Flagged(0x5, {30, 200, 0}))}));
  // Track ID 2 has no trex and no video handler, so its trun of 7 samples must not change the
  // result.
  Bytes audio = Box("traf", Cat({Box("tfhd", Full32({2})), Box("trun", Full32({7}))}));
  auto got = FragmentGOPs(moov, Box("moof", Cat({video, audio})), 1000);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->gops, c.gops);
  EXPECT_EQ(got->intra_only, c.intra_only);
}

// 0x10000 marks samples non-sync, and 0x1000000 sets depends-on-others; either leaves sample 1 as
// the only sync, giving one GOP. Flags 0 make every sample sync, so the result is intra-only with
// no GOPs.
INSTANTIATE_TEST_SUITE_P(
    Moof, Fragments,
    testing::Values(FragmentCase{.name = "NonSyncDefaults", .trex_flags = 0x10000, .gops = {{1200, 3000}}},
                    FragmentCase{.name = "DependsOnOthers", .trex_flags = 0x1000000, .gops = {{1200, 3000}}},
                    FragmentCase{.name = "SyncDefaults", .trex_flags = 0, .gops = {}, .intra_only = true}),
    [](const auto& info) { return info.param.name; });

// Flags that promise a description index, a duration and a size the box
// does not hold.
TEST(FragmentGOPs, TfhdShorterThanItsFlags) {
  // 0x1a asks for description index (0x2), duration (0x8) and size (0x10), but only the track ID
  // follows.
  Bytes traf = Box("traf", Cat({Box("tfhd", Flagged(0x1a, {1})), Box("trun", Flagged(0, {1}))}));
  auto got = FragmentGOPs(FragmentedMoov(0), Box("moof", traf), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "bad tfhd");
}

TEST(GOPAt, FindsTheGOPHoldingAnOffset) {
  // Ranges are half-open with a gap from 300 to 400: 199 falls in the first GOP, 200 starts the
  // second, 300–399 and 500 fall in no GOP, and so does −1.
  Layout layout{.gops = {{100, 100}, {200, 100}, {400, 100}}};
  struct {
    int64_t off;
    std::optional<Range> want;
  } cases[] = {
      {0, std::nullopt},  {99, std::nullopt},   {100, Range{100, 100}}, {199, Range{100, 100}},
      {200, Range{200, 100}}, {300, std::nullopt}, {399, std::nullopt},    {400, Range{400, 100}},
      {499, Range{400, 100}}, {500, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(layout.GOPAt(c.off), c.want) << "offset " << c.off;
  // A layout with no GOPs finds nothing, even at 0.
  EXPECT_EQ(Layout{}.GOPAt(0), std::nullopt);
}

}  // namespace
}  // namespace fwk::media
