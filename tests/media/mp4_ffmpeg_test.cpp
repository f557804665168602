// Real files: ffmpeg writes them, ffprobe says where every video packet lies,
// and each GOP must span exactly the packets from one key frame to the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/mp4.h"
#include "media/mp4_boxes.h"
#include "support/process.h"

namespace fwk::media {
namespace {

namespace fs = std::filesystem;
using namespace test;
using test::PrintTo;

using support::Shell;

struct File {
  ReadAt read{};
  int64_t size = 0;
  std::shared_ptr<int> reads = std::make_shared<int>(0);
};

// Reads the file like the scheduler's reader would serve a remote one, and
// fails the test on any read at or past the size it was given.
File OpenFile(const fs::path& path, int64_t claimed_size = -1) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat st {};
  fstat(fd, &st);
  int64_t size = claimed_size >= 0 ? claimed_size : int64_t(st.st_size);
  auto owner = std::shared_ptr<int>(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  File f{.size = size};
  f.read = [owner, size, reads = f.reads](int64_t off, int64_t len) -> Result<Bytes> {
    ++*reads;
    EXPECT_LE(off + len, size) << "read of " << len << " at " << off;
    Bytes buf(static_cast<size_t>(len));
    ssize_t n = pread(*owner, buf.data(), buf.size(), off);
    if (n < 0) return Fail("pread failed");
    buf.resize(size_t(n));
    return buf;
  };
  return f;
}

Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Packet {
  int64_t pos = 0, size = 0;
  bool key = false;
};

// The first video stream's packets in file order, as ffprobe reports them.
std::vector<Packet> Probe(const fs::path& path) {
  std::string out = Shell("ffprobe -v error -select_streams v:0 -show_packets -show_entries "
                        "packet=pos,flags,size -of compact=p=0 '" + path.string() + "'");
  std::vector<Packet> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Packet p;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) {
      auto eq = field.find('=');
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "pos") p.pos = std::stoll(value);
      if (key == "size") p.size = std::stoll(value);
      if (key == "flags") p.key = value.find('K') != std::string::npos;
    }
    packets.push_back(p);
  }
  return packets;
}

// From each key packet up to the next, the span of those packets' bytes.
std::vector<Range> ProbedGOPs(const std::vector<Packet>& packets) {
  std::vector<Range> gops;
  int64_t end = 0;
  for (const Packet& p : packets) {
    if (p.key || gops.empty()) {
      if (!gops.empty()) gops.back().len = end - gops.back().off;
      gops.push_back({p.pos, 0});
      end = 0;
    }
    gops.back().off = std::min(gops.back().off, p.pos);
    end = std::max(end, p.pos + p.size);
  }
  if (!gops.empty()) gops.back().len = end - gops.back().off;
  std::ranges::sort(gops, {}, &Range::off);
  return gops;
}

class FFmpegTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("which ffmpeg ffprobe >/dev/null"), 0) << "ffmpeg is not installed";
    char tmpl[] = "/tmp/fwk-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Two seconds of a 25 fps test picture (and a tone, when asked) encoded
  // with the given arguments.
  static fs::path Make(const std::string& name, const std::string& args) {
    fs::path out = dir_ / name;
    if (!fs::exists(out)) {
      Shell("ffmpeg -v error -nostdin -y " + args + " '" + out.string() + "'");
    }
    return out;
  }

  static inline fs::path dir_;
};

const std::string kVideo = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 ";
const std::string kAudio = "-f lavfi -i sine=frequency=440:duration=2 ";
const std::string kH264 = "-c:v libx264 -pix_fmt yuv420p -sc_threshold 0 ";
// Six seconds of interlaced MPEG-2 in open GOPs of 12 frames.
const std::string kMpeg2 =
    "-f lavfi -i testsrc=size=128x96:rate=25:duration=6 -c:v mpeg2video -flags +ilme+ildct -g 12 -bf 2";
const std::string kDash = kVideo + kAudio + kH264 + "-g 10 -c:a aac -movflags dash+global_sidx";

struct FileCase {
  std::string name;
  std::string file;
  std::string args;
  size_t gops = 0;  // frames over the key frame interval, rounded up
  bool intra_only = false;
  bool moov_first = false;
  // GOPs from an index box ("sidx", "mfra"): whole fragments, each holding
  // the packets from one key frame to the next, found without reading the
  // fragments.
  bool whole_fragments = false;
};

class RealFiles : public FFmpegTest, public testing::WithParamInterface<FileCase> {};

TEST_P(RealFiles, GOPsMatchKeyFrames) {
  const FileCase& c = GetParam();
  fs::path path = Make(c.file, c.args);
  std::vector<Packet> packets = Probe(path);
  File f = OpenFile(path);
  auto layout = ParseMP4(f.read, f.size);
  ASSERT_TRUE(layout) << layout.error().Text();

  // ftyp first, moov last, and the moov where the muxer was told to put it.
  ASSERT_EQ(layout->index.size(), 2u);
  EXPECT_EQ(layout->index[0].off, 0);
  const Range& moov = layout->index[1];
  if (c.moov_first) {
    EXPECT_EQ(moov.off, layout->index[0].End());
    if (!packets.empty()) {
      EXPECT_LE(moov.End(), packets[0].pos);
    }
  } else {
    EXPECT_EQ(moov.End(), f.size);
  }

  EXPECT_EQ(layout->intra_only, c.intra_only);
  if (c.intra_only) {
    EXPECT_TRUE(std::ranges::all_of(packets, &Packet::key));
    EXPECT_TRUE(layout->gops.empty());
    return;
  }
  std::vector<Range> want = ProbedGOPs(packets);
  EXPECT_EQ(want.size(), c.gops) << "ffmpeg did not keep the key frame interval";
  if (c.whole_fragments) {
    ASSERT_EQ(layout->gops.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      const Range& got = layout->gops[k];
      EXPECT_LE(got.off, want[k].off) << k;
      EXPECT_GE(got.End(), want[k].End()) << k;
      if (k + 1 < want.size()) {
        EXPECT_LE(got.End(), want[k + 1].off) << k;
      }
    }
    EXPECT_LE(*f.reads, 10);
  } else {
    EXPECT_EQ(layout->gops, want);
  }
  for (const Packet& p : packets) {
    auto gop = layout->GOPAt(p.pos);
    ASSERT_TRUE(gop) << "packet at " << p.pos;
    EXPECT_LE(gop->off, p.pos);
    EXPECT_GE(gop->End(), p.pos + p.size);
    if (p.key && !c.whole_fragments) {
      EXPECT_EQ(gop->off, p.pos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FFmpeg, RealFiles,
    testing::Values(
        FileCase{.name = "H264MoovAtEnd", .file = "end.mp4", .args = kVideo + kH264 + "-g 10",
                 .gops = 5},
        FileCase{.name = "H264Faststart",
                 .file = "fast.mp4",
                 .args = kVideo + kH264 + "-g 12 -movflags +faststart",
                 .gops = 5,
                 .moov_first = true},
        FileCase{.name = "H264MovWithAudio",
                 .file = "av.mov",
                 .args = kVideo + kAudio + kH264 + "-g 15 -c:a aac",
                 .gops = 4},
        FileCase{.name = "AudioTrackBeforeVideo",
                 .file = "audio-first.mp4",
                 .args = kAudio + kVideo + "-map 0:a -map 1:v -c:a aac " + kH264 + "-g 25",
                 .gops = 2},
        FileCase{.name = "Mpeg4Faststart",
                 .file = "mpeg4.mp4",
                 .args = kVideo + "-c:v mpeg4 -g 20 -movflags +faststart",
                 .gops = 3,
                 .moov_first = true},
        FileCase{.name = "MjpegIntraOnly", .file = "mjpeg.mov", .args = kVideo + "-c:v mjpeg",
                 .intra_only = true},
        FileCase{.name = "ProresIntraOnly",
                 .file = "prores.mov",
                 .args = kVideo + "-c:v prores_ks -profile:v 0",
                 .intra_only = true},
        FileCase{.name = "AudioOnly", .file = "audio.m4a", .args = kAudio + "-c:a aac"},
        // Open GOPs: every I-frame after the first is only a partial sync
        // sample ("stps"), where players start decoding all the same.
        FileCase{.name = "Mpeg2InterlacedWithStps", .file = "mpeg2.mov", .args = kMpeg2, .gops = 13},
        // Fragmented: an empty moov, then a moof and an mdat per key frame.
        // Without the trailing mfra (a recording still being written) each
        // moof is read; the track fragments' data lie at an explicit base
        // offset, at the moof, or after the previous track's data.
        FileCase{.name = "FragmentedNoTrailer",
                 .file = "frag-open.mp4",
                 .args = kVideo + kH264 + "-g 10 -movflags frag_keyframe+empty_moov+skip_trailer",
                 .gops = 5,
                 .moov_first = true},
        FileCase{.name = "FragmentedBaseIsMoofWithAudio",
                 .file = "frag-moof.mp4",
                 .args = kVideo + kAudio + kH264 +
                         "-g 10 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof+skip_trailer",
                 .gops = 5,
                 .moov_first = true},
        FileCase{.name = "FragmentedImplicitBaseWithAudio",
                 .file = "frag-implicit.mp4",
                 .args = kVideo + kAudio + kH264 +
                         "-g 10 -c:a aac -movflags frag_keyframe+empty_moov+omit_tfhd_offset+skip_trailer",
                 .gops = 5,
                 .moov_first = true},
        FileCase{.name = "FragmentedWithMfra",
                 .file = "frag.mp4",
                 .args = kVideo + kH264 + "-g 10 -movflags frag_keyframe+empty_moov",
                 .gops = 5,
                 .moov_first = true,
                 .whole_fragments = true},
        // The first fragment's samples are in the moov's own tables.
        FileCase{.name = "FragmentedAfterMoovSamples",
                 .file = "frag-moov.mp4",
                 .args = kVideo + kH264 + "-g 10 -movflags frag_keyframe",
                 .gops = 5,
                 .moov_first = true,
                 .whole_fragments = true},
        FileCase{.name = "FragmentedDashWithSidx",
                 .file = "frag-sidx.mp4",
                 .args = kDash,
                 .gops = 5,
                 .moov_first = true,
                 .whole_fragments = true}),
    [](const auto& info) { return info.param.name; });

// The audio-first and audio-only cases prove something only if the muxer
// really wrote the tracks that way.
TEST_F(FFmpegTest, TrackOrderIsWhatTheCasesAssume) {
  auto types = [](const fs::path& p) {
    return Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + p.string() +
               "'");
  };
  EXPECT_EQ(types(Make("audio-first.mp4",
                       kAudio + kVideo + "-map 0:a -map 1:v -c:a aac " + kH264 + "-g 25")),
            "audio\nvideo\n");
  EXPECT_EQ(types(Make("audio.m4a", kAudio + "-c:a aac")), "audio\n");
}

struct TopBox {
  std::string type;
  size_t off, size;
};

std::vector<TopBox> TopBoxes(const Bytes& file) {
  std::vector<TopBox> boxes;
  for (size_t off = 0; off + 8 <= file.size();) {
    size_t size = size_t(file[off]) << 24 | size_t(file[off + 1]) << 16 |
                  size_t(file[off + 2]) << 8 | file[off + 3];
    boxes.push_back({std::string(file.begin() + off + 4, file.begin() + off + 8), off, size});
    if (size < 8) break;
    off += size;
  }
  return boxes;
}

std::string TopTypes(const fs::path& path) {
  std::string types;
  for (const TopBox& b : TopBoxes(Slurp(path))) types += (types.empty() ? "" : " ") + b.type;
  return types;
}

bool Contains(const Bytes& file, std::string_view what) {
  return std::search(file.begin(), file.end(), what.begin(), what.end()) != file.end();
}

// The stps, sidx and fragment cases prove something only if the muxer wrote
// those boxes.
TEST_F(FFmpegTest, BoxesAreWhatTheCasesAssume) {
  EXPECT_TRUE(Contains(Slurp(Make("mpeg2.mov", kMpeg2)), "stps"));
  EXPECT_TRUE(TopTypes(Make("frag-sidx.mp4", kDash)).starts_with("ftyp moov sidx sidx moof mdat moof"));
  EXPECT_TRUE(TopTypes(Make("frag-moov.mp4", kVideo + kH264 + "-g 10 -movflags frag_keyframe"))
                  .starts_with("ftyp moov mdat moof mdat"));
  EXPECT_TRUE(TopTypes(Make("frag.mp4", kVideo + kH264 + "-g 10 -movflags frag_keyframe+empty_moov"))
                  .ends_with("moof mdat mfra"));
  EXPECT_TRUE(
      TopTypes(Make("frag-open.mp4", kVideo + kH264 + "-g 10 -movflags frag_keyframe+empty_moov+skip_trailer"))
          .ends_with("moof mdat"));
}

// The moov box rebuilt with every "stco" turned into a "co64" whose offsets
// are moved by `shift`; the containers on the way get their new sizes.
Bytes WithCo64(ByteView box, uint64_t shift) {
  auto u32 = [&](size_t at) {
    return uint32_t(box[at]) << 24 | uint32_t(box[at + 1]) << 16 | uint32_t(box[at + 2]) << 8 |
           box[at + 3];
  };
  std::string type(reinterpret_cast<const char*>(box.data() + 4), 4);
  static const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl"};
  if (type == "stco") {
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0, n = u32(12); i < n; ++i) offsets.push_back(u32(16 + 4 * i) + shift);
    return Co64(offsets);
  }
  if (!kContainers.contains(type)) return Bytes(box.begin(), box.end());
  Bytes body;
  for (size_t off = 8; off + 8 <= box.size();) {
    size_t size = u32(off);
    Bytes child = WithCo64(box.subspan(off, size), shift);
    body.insert(body.end(), child.begin(), child.end());
    off += size;
  }
  return Box(type, body);
}

// ffmpeg writes "co64" only once media data lies past 4 GiB. Rather than
// encode that much, a real file gets a sparse 4 GiB "free" box (64-bit size)
// in front of its media data and its chunk offsets rewritten to "co64" to
// match; ffprobe then reads the moved packets from the result.
TEST_F(FFmpegTest, Co64PastFourGiB) {
  fs::path src = Make("co64-src.mp4", kVideo + kAudio + kH264 + "-g 10 -c:a aac");
  Bytes file = Slurp(src);
  std::vector<TopBox> boxes = TopBoxes(file);
  ASSERT_GE(boxes.size(), 3u);
  ASSERT_EQ(boxes.front().type, "ftyp");
  ASSERT_EQ(boxes.back().type, "moov");
  const TopBox& ftyp = boxes.front();
  const TopBox& moov = boxes.back();

  const uint64_t shift = (uint64_t(4) << 30) + 4096;
  Bytes head(file.begin(), file.begin() + ftyp.size);
  Bytes pad = LargeBox("free", {}, shift);
  head.insert(head.end(), pad.begin(), pad.end());
  Bytes tail(file.begin() + ftyp.size, file.begin() + moov.off);
  Bytes new_moov = WithCo64(ByteView(file).subspan(moov.off, moov.size), shift);
  tail.insert(tail.end(), new_moov.begin(), new_moov.end());

  fs::path path = dir_ / "co64.mp4";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(ftyp.size + shift)), ssize_t(tail.size()));
  close(fd);

  std::vector<Packet> packets = Probe(path);
  ASSERT_EQ(packets.size(), 50u);
  ASSERT_GT(packets.front().pos, int64_t(1) << 32);
  File f = OpenFile(path);
  auto layout = ParseMP4(f.read, f.size);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->index,
            (std::vector<Range>{{0, int64_t(ftyp.size)},
                                {f.size - int64_t(new_moov.size()), int64_t(new_moov.size())}}));
  EXPECT_EQ(layout->gops.size(), 5u);
  EXPECT_EQ(layout->gops, ProbedGOPs(packets));
  fs::remove(path);
}

fs::path WriteFile(const fs::path& p, ByteView bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p;
}

// Copies cut short the way an interrupted download leaves them, when the
// moov is lost with them.
TEST_F(FFmpegTest, TruncatedFiles) {
  fs::path end = Make("end.mp4", kVideo + kH264 + "-g 10");
  Bytes end_bytes = Slurp(end);
  std::vector<TopBox> end_boxes = TopBoxes(end_bytes);
  ASSERT_EQ(end_boxes.back().type, "moov");
  const size_t end_moov = end_boxes.back().off;

  auto cut = [&](const Bytes& bytes, size_t n) {
    return WriteFile(dir_ / "cut.mp4", ByteView(bytes).first(n));
  };
  struct {
    const char* name;
    const Bytes& bytes;
    size_t keep;
    const ErrorId& id;
    std::string text;
  } cases[] = {
      {"mdat cut, moov at end", end_bytes, end_moov / 2, kBadBoxSize, "box \"mdat\" at "},
      {"moov lost", end_bytes, end_moov, kNoMoov, kNoMoov.text},
      {"moov cut", end_bytes, end_bytes.size() - 10, kBadBoxSize, "box \"moov\" at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = OpenFile(cut(c.bytes, c.keep));
    auto layout = ParseMP4(f.read, f.size);
    ASSERT_FALSE(layout);
    EXPECT_TRUE(layout.error().Is(c.id)) << layout.error().Text();
    EXPECT_TRUE(layout.error().Text().starts_with(c.text)) << layout.error().Text();
  }
}

// A complete moov keeps its GOPs whatever follows it: a card pulled while
// the camera wrote the media data, a fragment cut short, stray bytes.
TEST_F(FFmpegTest, ValidMoovSurvivesWhatFollows) {
  fs::path fast = Make("fast.mp4", kVideo + kH264 + "-g 12 -movflags +faststart");
  fs::path frag = Make("frag.mp4", kVideo + kH264 + "-g 10 -movflags frag_keyframe+empty_moov");
  Bytes fast_bytes = Slurp(fast), frag_bytes = Slurp(frag);
  std::vector<TopBox> fast_boxes = TopBoxes(fast_bytes), frag_boxes = TopBoxes(frag_bytes);
  ASSERT_EQ(fast_boxes.back().type, "mdat");
  // ... moof mdat moof mdat mfra: cut inside the last fragment's media data.
  ASSERT_EQ(frag_boxes.size(), 13u);
  ASSERT_EQ(frag_boxes[10].type, "moof");
  const size_t last_frag = frag_boxes[10].off;

  Bytes stray(300000);
  uint32_t x = 12345;
  for (uint8_t& b : stray) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  Bytes with_stray = fast_bytes;
  with_stray.insert(with_stray.end(), stray.begin(), stray.end());

  std::vector<Range> fast_gops = ProbedGOPs(Probe(fast)), frag_gops = ProbedGOPs(Probe(frag));
  ASSERT_EQ(fast_gops.size(), 5u);
  ASSERT_EQ(frag_gops.size(), 5u);
  struct {
    const char* name;
    ByteView bytes;
    std::vector<Range> gops;
  } cases[] = {
      {"mdat cut, moov first", ByteView(fast_bytes).first(fast_boxes.back().off + 1000), fast_gops},
      {"300 KB of stray bytes", with_stray, fast_gops},
      // The cut fragment's moof is whole: its GOP is known, though its bytes
      // end early.
      {"last fragment cut", ByteView(frag_bytes).first(last_frag + frag_boxes[10].size + 100),
       frag_gops},
      {"last fragment's moof cut", ByteView(frag_bytes).first(last_frag + 20),
       std::vector<Range>(frag_gops.begin(), frag_gops.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = OpenFile(WriteFile(dir_ / "follows.mp4", c.bytes));
    auto layout = ParseMP4(f.read, f.size);
    ASSERT_TRUE(layout) << layout.error().Text();
    ASSERT_EQ(layout->index.size(), 2u);
    EXPECT_EQ(layout->gops, c.gops);
  }
}

// A reader that holds less than the size it was told (pieces still missing)
// answers the moov short; the tail counts as zeros, and the sample tables,
// which come before the trailing metadata, still give every GOP.
TEST_F(FFmpegTest, ShortMoovReadKeepsLayout) {
  fs::path end = Make("end.mp4", kVideo + kH264 + "-g 10");
  Bytes bytes = Slurp(end);
  fs::path cut = dir_ / "short.mp4";
  std::ofstream(cut, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 20));
  File whole = OpenFile(end);
  File part = OpenFile(cut, int64_t(bytes.size()));
  auto want = ParseMP4(whole.read, whole.size);
  auto got = ParseMP4(part.read, part.size);
  ASSERT_TRUE(want) << want.error().Text();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->index, want->index);
  EXPECT_EQ(got->gops, want->gops);
  EXPECT_EQ(got->gops, ProbedGOPs(Probe(end)));
}

}  // namespace
}  // namespace fwk::media
