// Image sequences: which names make frames, how a folder's files become
// sequences, and a sequence read in order fetched ahead frame by frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "sched/sequence.h"

namespace fwk::sched {
namespace {

using namespace testing;

struct NameCase {
  std::string name;
  std::optional<FrameName> want;
};

TEST(ParseFrameName, StemNumberAndExtension) {
  auto frame = [](std::string stem, int64_t n, std::string ext) {
    return std::optional<FrameName>(FrameName{std::move(stem), n, std::move(ext)});
  };
  const NameCase cases[] = {
      {"shot_0001.dpx", frame("shot_", 1, "dpx")},
      {"A001.C003.0086400.EXR", frame("A001.C003.", 86400, "exr")},
      {"0042.tiff", frame("", 42, "tiff")},
      {"frame999.png", frame("frame", 999, "png")},
      {"v2 final 12.jpg", frame("v2 final ", 12, "jpg")},
      {"clip_0001.mp4", std::nullopt},  // a video clip, not a frame
      {"frame.dpx", std::nullopt},
      {".0001", std::nullopt},
      {"0001", std::nullopt},
      {"shot_1234567890123456.dpx", std::nullopt},  // past 15 digits
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFrameName(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->stem, c.want->stem);
    EXPECT_EQ(got->number, c.want->number);
    EXPECT_EQ(got->ext, c.want->ext);
  }
}

TEST(LinkSequences, FramesOfOneStemAndExtensionInNumberOrder) {
  std::map<std::string, FileRef> refs;
  const std::vector<std::string> names = {"a_0010.dpx", "a_0002.dpx", "a_0003.exr", "a_0001.dpx",
                                          "b_7.dpx",    "notes.txt",  "a_0003.EXR", "a_0999.dpx"};
  std::vector<FolderFile> files;
  for (const std::string& n : names) refs[n].file = n;
  for (const std::string& n : names) files.push_back({n, &refs[n]});
  LinkSequences("d:1", files);

  auto frames = [&](const std::string& name) {
    std::vector<std::string> out;
    if (!refs[name].sequence) return out;
    for (const FileRef& f : refs[name].sequence->frames) {
      EXPECT_FALSE(f.sequence);
      out.push_back(f.file);
    }
    return out;
  };
  const std::vector<std::string> dpx = {"a_0001.dpx", "a_0002.dpx", "a_0010.dpx", "a_0999.dpx"};
  for (size_t i = 0; i < dpx.size(); ++i) {
    EXPECT_EQ(frames(dpx[i]), dpx);
    EXPECT_EQ(refs[dpx[i]].frame, i);
  }
  EXPECT_EQ(frames("a_0003.exr"), (std::vector<std::string>{"a_0003.exr", "a_0003.EXR"}));
  EXPECT_FALSE(refs["b_7.dpx"].sequence);  // alone
  EXPECT_FALSE(refs["notes.txt"].sequence);
  EXPECT_NE(refs["a_0001.dpx"].sequence->id, refs["a_0003.exr"].sequence->id);
}

class SequenceTest : public FetcherTest {
 protected:
  // `n` frames of 2.5 MiB in one folder, and a file beside them that is no
  // frame of theirs.
  std::vector<FileRef> MakeSequence(int n) {
    std::vector<FileRef> refs;
    for (int i = 0; i < n; ++i) refs.push_back(MakeFile(fmt::format("shot_{:04}.dpx", i + 1), 5 * MiB / 2));
    other_ = MakeFile("other_0001.dpx", MiB);
    std::vector<FolderFile> files;
    for (FileRef& r : refs) files.push_back({r.file, &r});
    files.push_back({other_.file, &other_});
    LinkSequences("d:shots", files);
    return refs;
  }

  // Reads the frame whole, a piece at a time, as a player would.
  void ReadFrame(const FileRef& frame) {
    for (int64_t off = 0; off < frame.size; off += MiB) {
      auto got = fetcher_->Read(Context::Background(), frame, off, MiB);
      ASSERT_TRUE(got) << got.error().Text();
    }
  }

  FileRef other_;
};

TEST_F(SequenceTest, ReadInOrderFetchesAheadAcrossFilesUpToTheLastFrame) {
  Start();
  std::vector<FileRef> frames = MakeSequence(6);
  std::map<std::string, std::set<Priority>> how;
  for (const FileRef& f : frames) {
    ReadFrame(f);
    Drain();
    for (const Stored& s : TakeStored()) how[s.file].insert(s.pri);
  }
  // Every frame after the first was on disk before the player asked for it.
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(how[frames[i].file], std::set<Priority>{Priority::kReadahead}) << frames[i].file;
  }
  EXPECT_FALSE(how.contains(other_.file));
  EXPECT_EQ(how.size(), frames.size());
  EXPECT_EQ(fetcher_->Stats().pieces_fetched, int64_t(frames.size()) * 3);
}

TEST_F(SequenceTest, AJumpDropsTheFramesQueuedAheadOfTheOldPlace) {
  Start({.workers = 3});  // one worker for readahead, two for reads
  std::vector<FileRef> frames = MakeSequence(12);
  ReadFrame(frames[0]);
  ReadFrame(frames[1]);  // frames 2 and 3 ahead
  Drain();
  source_->Hold();
  // Frames 4 to 6 are queued ahead of frame 2; the readahead worker holds
  // the first of their pieces when the player jumps to frame 10.
  ReadFrame(frames[2]);
  ASSERT_TRUE(source_->AwaitActive(1));
  std::jthread jump([&] { ReadFrame(frames[9]); });
  ASSERT_TRUE(source_->AwaitActive(2));
  source_->Release();
  jump.join();
  Drain();
  int fetched = 0;
  for (size_t i = 4; i <= 6; ++i) fetched += int(source_->Calls(frames[i].file).size());
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(source_->Calls(frames[10].file).size(), 3u);
  EXPECT_TRUE(source_->Calls(frames[11].file).empty());
}

}  // namespace
}  // namespace fwk::sched
