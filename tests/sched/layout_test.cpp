// MP4 files made by ffmpeg: the layout is parsed through the scheduler itself,
// readahead then follows whole GOPs, and only a broken MP4 is worth a log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "helpers.h"
#include "media/mp4.h"
#include "support/stderr.h"

namespace fwk::sched {
namespace {

using namespace testing;

// Twelve GOPs of one second (30 frames) at a constant 40 Mbit/s, about 5 MB
// each, with interleaved sound; the moov box at the end.
class ClipTest : public FetcherTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("which ffmpeg >/dev/null"), 0) << "ffmpeg is not installed";
    char tmpl[] = "/tmp/fwk-sched-clip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clip_ = dir_ / "clip.mp4";
    Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=12 "
          "-f lavfi -i sine=frequency=440:duration=12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
          "-g 30 -sc_threshold 0 -b:v 40M -minrate 40M -maxrate 40M -bufsize 2M -x264-params nal-hrd=cbr "
          "-c:a aac '" + clip_.string() + "'");
    // The same, remuxed into a fragment per GOP as a recorder writes it.
    fragmented_ = dir_ / "fragmented.mp4";
    Shell("ffmpeg -v error -nostdin -y -i '" + clip_.string() +
          "' -c copy -movflags frag_keyframe+empty_moov '" + fragmented_.string() + "'");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Reads the clip's start and waits for the scheduler to parse its layout.
  std::shared_ptr<const media::Layout> AwaitLayout(const FileRef& ref) {
    auto got = fetcher_->Read(Context::Background(), ref, 0, 65536);
    EXPECT_TRUE(got) << got.error().Text();
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (auto layout = fetcher_->Layout(ref)) return layout;
    }
    ADD_FAILURE() << "no layout";
    return nullptr;
  }

  static inline fs::path dir_;
  static inline fs::path clip_;
  static inline fs::path fragmented_;
};

struct GOPCase {
  std::string name;
  int64_t readahead_bytes;  // 0: the default of 8 MiB
  // Steps whose GOP end is cut at 4 x readahead_bytes past the read's end.
  std::vector<bool> capped;
  bool fragmented = false;
};

void PrintTo(const GOPCase& c, std::ostream* os) { *os << c.name; }

class GOPReadahead : public ClipTest, public ::testing::WithParamInterface<GOPCase> {};

TEST_P(GOPReadahead, FollowsWholeGOPs) {
  const GOPCase& c = GetParam();
  Start({.readahead_bytes = c.readahead_bytes});
  const int64_t largest = c.readahead_bytes > 0 ? c.readahead_bytes : 8 * MiB;
  FileRef ref = Serve("clip", c.fragmented ? fragmented_ : clip_);
  auto file = CacheFile(ref);
  auto layout = AwaitLayout(ref);
  ASSERT_NE(layout, nullptr);
  const auto& gops = layout->gops;
  ASSERT_EQ(gops.size(), 12u);
  Drain();
  // The first read came before the layout: a plain 2 MiB window.
  EXPECT_TRUE(file->Missing(0, (65536 + 2 * MiB - 1) / MiB).empty());
  EXPECT_FALSE(file->Has((65536 + 2 * MiB - 1) / MiB + 1));

  // A seek into the middle of GOP 3, then small sequential reads: readahead
  // to the end of GOP 3, then of one more GOP, then of two more.
  const int64_t len = 65536;
  int64_t off = gops[3].off + gops[3].len / 2;
  for (size_t step = 0; step < c.capped.size(); ++step, off += len) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    ASSERT_TRUE(fetcher_->Read(Context::Background(), ref, off, len));
    Drain();
    const int64_t from = off + len;
    ASSERT_TRUE(layout->GOPAt(from) == gops[3]);
    int64_t end = gops[3 + step].End();
    EXPECT_EQ(end > from + 4 * largest, c.capped[step]);
    end = std::min(end, from + 4 * largest);
    EXPECT_TRUE(file->Missing(from / MiB, (end - 1) / MiB).empty());
    EXPECT_FALSE(file->Has((end - 1) / MiB + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Clip, GOPReadahead,
                         ::testing::Values(GOPCase{"DefaultWindow", 0, {false, false, false}},
                                           // Capped at 8 MiB past the read.
                                           GOPCase{"SmallWindow", 2 * MiB, {false, false, true}},
                                           GOPCase{"Fragmented", 0, {false, false, false}, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClipTest, OnlyABrokenMP4LogsItsLayout) {
  Start();
  FileRef noise = MakeFile("noise", 4 * MiB);
  // The clip cut where its moov box begins.
  Bytes whole = Slurp(clip_);
  auto layout = media::ParseMP4(media::MemoryReader(whole), int64_t(whole.size()));
  ASSERT_TRUE(layout) << layout.error().Text();
  fs::path cut = root_ / "files" / "cut.mp4";
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(layout->index.back().off));
  FileRef truncated = Serve("cut", cut);

  support::CaptureStderr err;
  // Reads away from the start, so that the parser has pieces to fetch.
  ASSERT_TRUE(fetcher_->Read(Context::Background(), noise, 2 * MiB, 10));
  ASSERT_TRUE(fetcher_->Read(Context::Background(), truncated, 2 * MiB, 10));
  EXPECT_TRUE(err.WaitFor("sched: layout cut: no moov box (fragmented or truncated file)\n"));
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    auto stored = TakeStored();
    if (std::ranges::any_of(stored, [](const Stored& s) {
          return s.file == "noise" && s.index == 0 && s.pri == Priority::kIndex;
        })) {
      break;
    }
  }
  Drain();
  fetcher_->Close();  // joins the parsers
  std::string text = err.Stop();
  size_t lines = 0;
  for (size_t p = 0; (p = text.find("sched: ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_EQ(fetcher_->Layout(noise), nullptr);
  EXPECT_EQ(fetcher_->Layout(truncated), nullptr);
}

}  // namespace
}  // namespace fwk::sched
