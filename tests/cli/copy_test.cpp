/*
 * Tests the copy command's parts. CopyChunks pulls a file of known size through a ReadFn in
 * growing chunks and passes the bytes to a sink, with optional progress reports and retries.
 * PartFile writes into a separate part file that becomes the destination only on Commit.
 * Destination picks the target path. FakeSource serves a string as a ReadFn, recording each
 * (offset, length) request and letting a fault hook change or fail one answer, so the tests can
 * check chunk sizes, error texts, bytes delivered and resumption after a failed chunk.
 */
#include "cli/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/files.h"
#include "support/files.h"

namespace fwk::cli {
namespace {

namespace fs = std::filesystem;

// Bytes cycle through a to z, so a misplaced or repeated chunk shows up in the comparison.
std::string Content(int64_t size) {
  std::string s;
  for (int64_t i = 0; i < size; ++i) s.push_back(char('a' + i % 26));
  return s;
}

// Serves `content` the way the daemon streams it, in pieces of `piece`
// bytes, recording each request; `fault` may bend one answer.
struct FakeSource {
  std::string content{};
  size_t piece = 2;
  std::vector<std::pair<int64_t, int64_t>> requests{};
  std::function<Status(int64_t offset, std::string& answer)> fault{};

  ReadFn Reader() {
    return [this](int64_t offset, int64_t length, const client::ByteSink& sink) -> Status {
      requests.emplace_back(offset, length);
      // The offset is clamped to the content size, so a request past the end gets an empty answer
      // instead of std::out_of_range. substr also trims the length to what remains.
      std::string answer = content.substr(size_t(std::min<int64_t>(offset, int64_t(content.size()))), size_t(length));
      // The fault may fail the read outright or rewrite the answer before any byte is sent.
      if (fault) {
        if (auto s = fault(offset, answer); !s) return s;
      }
      // Delivery is split into piece-sized parts, so the sink gets several calls per chunk. A
      // failing sink ends the delivery with its status.
      for (size_t at = 0; at < answer.size(); at += piece) {
        if (auto s = sink(AsBytes(std::string_view(answer).substr(at, piece))); !s) return s;
      }
      return {};
    };
  }
};

TEST(CopyChunks, ChunksGrowToTheLimitAndAddUp) {
  struct Case {
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> requests;
  };
  // With first_chunk 3 and max_chunk 8, chunks grow from 3 to 6, then stay at 8, and the last is
  // cut to what is left: for 30 bytes that is 3+6+8+8+5. A zero-size file makes no request, and a
  // 2-byte file asks for only 2.
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {2, {{0, 2}}},
           {3, {{0, 3}}},
           {30, {{0, 3}, {3, 6}, {9, 8}, {17, 8}, {25, 5}}},
       }) {
    FakeSource src{.content = Content(c.size)};
    std::string out;
    std::vector<int64_t> progress;
    CopyOptions options{.first_chunk = 3, .max_chunk = 8, .progress = [&](int64_t n) { progress.push_back(n); }};
    auto s = CopyChunks(
        c.size, src.Reader(),
        [&](ByteView b) -> Status {
          out += AsText(b);
          return {};
        },
        options);
    ASSERT_TRUE(s) << c.size << ": " << s.error().Text();
    EXPECT_EQ(out, src.content);
    EXPECT_EQ(src.requests, c.requests) << c.size;
    EXPECT_TRUE(std::ranges::is_sorted(progress));
    // Reports are cumulative, and the last one equals the size. An empty list counts as 0.
    EXPECT_EQ(progress.empty() ? 0 : progress.back(), c.size);
  }
}

TEST(CopyChunks, FaultsStopTheCopy) {
  static const ErrorId kChanged{"the file changed; a newer version is available"};
  static const ErrorId kSinkFull{"no space left on device"};
  struct Case {
    std::string name;
    std::function<Status(int64_t, std::string&)> fault;
    bool sink_fails;
    std::string error;
    int64_t delivered;  // bytes the sink took before the copy stopped
  };
  // "short": the read at offset 3 answers 4 of 6 bytes, so 3+4 = 7 bytes arrive before the end is
  // reported. "empty answer" at offset 9 stops after 9. "too long": 8 bytes come for 6 asked at
  // offset 3, yet only 3+6 = 9 reach the sink. "changed": the reader's own error passes through.
  // "sink": the sink's error ends the copy before any byte is counted.
  for (const Case& c : std::vector<Case>{
           {"short", [](int64_t off, std::string& a) -> Status { if (off == 3) a.resize(4); return {}; }, false,
            "the file ended after 7 of 30 bytes", 7},
           {"empty answer", [](int64_t off, std::string& a) -> Status { if (off == 9) a.clear(); return {}; }, false,
            "the file ended after 9 of 30 bytes", 9},
           {"too long", [](int64_t off, std::string& a) -> Status { if (off == 3) a += "zz"; return {}; }, false,
            "the daemon sent more than the 6 bytes asked for at offset 3", 9},
           {"changed", [](int64_t off, std::string&) -> Status { return off == 9 ? Fail(kChanged) : Status{}; },
            false, kChanged.text, 9},
           {"sink", nullptr, true, kSinkFull.text, 0},
       }) {
    FakeSource src{.content = Content(30), .fault = c.fault};
    int64_t delivered = 0;
    auto s = CopyChunks(
        30, src.Reader(),
        [&](ByteView b) -> Status {
          if (c.sink_fails) return Fail(kSinkFull);
          delivered += int64_t(b.size());
          return {};
        },
        {.first_chunk = 3, .max_chunk = 8});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
}

// A read failing with an error that transient accepts is tried again, retry_wait apart, within
// retry_for.
TEST(CopyChunks, ACopyUnderWayRidesOutABriefAbsence) {
  static const ErrorId kAway{"the owner's computer is offline"};
  struct Case {
    std::string name;
    int fail_at;    // offset of the chunk that fails
    int failures;   // how many times in a row
    int sent;       // bytes of that chunk delivered before each failure
    bool copied;
  };
  // A blip at offset 9 clears and the copy completes. A chunk cut after 4 bytes must resume after
  // them without duplicating. A failure on the very first read is returned at once. 1000 failures
  // 1 ms apart outlast the 50 ms window.
  for (const Case& c : std::vector<Case>{
           {"blip mid-copy", 9, 2, 0, true},
           {"cut mid-chunk", 9, 1, 4, true},
           {"away from the start", 0, 1, 0, false},
           {"away for good", 9, 1000, 0, false},
       }) {
    const std::string content = Content(30);
    int failures = 0;
    std::vector<int64_t> offsets;
    ReadFn read = [&](int64_t off, int64_t len, const client::ByteSink& sink) -> Status {
      offsets.push_back(off);
      std::string answer = content.substr(size_t(off), size_t(len));
      // Any request starting in the 8 bytes from fail_at fails, until c.failures failures have
      // happened in total.
      if (off >= c.fail_at && off < c.fail_at + 8 && failures < c.failures) {
        ++failures;
        // A chunk cut off mid-way delivers a prefix; the retry must resume after it.
        if (auto s = sink(AsBytes(std::string_view(answer).substr(0, size_t(std::min<int64_t>(c.sent, len))))); !s) {
          return s;
        }
        return Fail(kAway);
      }
      return sink(AsBytes(answer));
    };
    std::string out;
    auto s = CopyChunks(30, read,
                        [&](ByteView b) -> Status {
                          out += AsText(b);
                          return {};
                        },
                        {.first_chunk = 3,
                         .max_chunk = 8,
                         .transient = [](const Error& e) { return e.Is(kAway); },
                         .retry_for = std::chrono::milliseconds(50),
                         .retry_wait = std::chrono::milliseconds(1)});
    EXPECT_EQ(bool(s), c.copied) << c.name;
    if (c.copied) {
      EXPECT_EQ(out, content) << c.name;
    } else {
      EXPECT_EQ(s.error().Text(), kAway.text) << c.name;
      // Even on failure, what was written must be a correct prefix of the content.
      EXPECT_EQ(out, content.substr(0, out.size())) << c.name;
    }
  }
}

class PartFileTest : public ::testing::Test {
 protected:
  // Sorted names of everything in the directory, used to show that no part file is left behind.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }
  support::TempDir tmp_{"fwk-cli"};
  fs::path dir_ = tmp_.path;
};

TEST_F(PartFileTest, AppearsWholeWithAFreshFilesMode) {
  // With umask 022 a fresh file gets 0644, and the committed file must have exactly that mode. The
  // old umask is restored after the block.
  mode_t old = ::umask(022);
  fs::path dest = dir_ / "A001.mov";
  {
    auto part = PartFile::Create(dest);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->Write(AsBytes("frames")));
    // Before Commit the bytes exist only in the part file, so the destination does not exist yet.
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_TRUE(part->Commit());
  }
  ::umask(old);
  EXPECT_EQ(*ReadFile(dest), "frames");
  EXPECT_EQ(Names(), std::vector<std::string>{"A001.mov"});
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// What `get` does: a copy that comes up short is never committed, and
// neither a half file nor a part file is left.
TEST_F(PartFileTest, ShortCopyLeavesTheDestinationAsItWas) {
  fs::path dest = dir_ / "A001.mov";
  std::ofstream(dest) << "old take";
  FakeSource src{.content = Content(10)};
  {
    auto part = PartFile::Create(dest);
    ASSERT_TRUE(part);
    // 20 bytes are asked for but the source holds 10. Leaving the scope without Commit must remove
    // the part file and leave the old file untouched.
    auto s = CopyChunks(20, src.Reader(), [&](ByteView b) { return part->Write(b); });
    EXPECT_EQ(s.error().Text(), "the file ended after 10 of 20 bytes");
  }
  EXPECT_EQ(*ReadFile(dest), "old take");
  EXPECT_EQ(Names(), std::vector<std::string>{"A001.mov"});
}

TEST_F(PartFileTest, MissingFolderFails) {
  auto part = PartFile::Create(dir_ / "no" / "A001.mov");
  ASSERT_FALSE(part);
  // A missing parent folder surfaces as kNotExist.
  EXPECT_TRUE(part.error().Is(kNotExist));
}

TEST(Destination, FileOrFolder) {
  struct Case {
    std::string dest;
    bool is_dir;
    std::string want;
  };
  // An empty destination means the item's own name, and an existing folder gets the name appended.
  // A trailing slash counts as a folder even when is_dir is false.
  for (const Case& c : std::vector<Case>{
           {"", false, "A001.mov"},
           {"copy.mov", false, "copy.mov"},
           {"/Volumes/Edit", true, "/Volumes/Edit/A001.mov"},
           {"later/", false, "later/A001.mov"},  // not there yet: creating it then fails plainly
       }) {
    EXPECT_EQ(Destination(c.dest, "A001.mov", c.is_dir), fs::path(c.want)) << c.dest;
  }
}

}  // namespace
}  // namespace fwk::cli
