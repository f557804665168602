/*
 * Exercises the piece cache, where files are keyed by owner, share, file ID and version, filled
 * piece by piece and read back, while their on-disk data, bitmap and hash files are inspected
 * directly. Most tests go through the CacheFixture helpers Open, Put, Path, Content and Reopen.
 * They compare Presence, Missing, Has and ReadAt results against sizes derived from MiB-sized
 * pieces. Reopen is called where what one cache left on disk must be judged by the next one, and
 * its argument serves as the capacity in the eviction tests. A parameterised table drives eviction
 * by capacity, pin flags, read order and one spared key.
 */
#include "piece/cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "helpers.h"

namespace fwk::piece {
namespace {

using testing::CacheFixture;
using testing::Content;
using testing::K;
using testing::Mode;
namespace fs = std::filesystem;

// Every size below counts in pieces: a whole piece is MiB bytes, which the error text for piece 0
// of an MiB+100 file shows as 1048576.
constexpr int64_t MiB = kPieceSize;

// Pins Hash to fixed lowercase hex digests for empty input and for "abc"; BadPiecesAreNeverWritten
// relies on the lowercase form, since an uppercased digest is refused.
TEST(HashTest, IsLowercaseBlake3) {
  EXPECT_EQ(Hash({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hash(AsBytes("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

class CacheTest : public CacheFixture {
 protected:
  // What an earlier run leaves: a whole 3 MiB "a", the oldest, and a whole
  // 2 MiB "b".
  void LeaveTwoFiles() {
    {
      auto a = Open("a", 3 * MiB);
      auto b = Open("b", 2 * MiB);
      for (int64_t i = 0; i < 3; ++i) Put(*a, i);
      for (int64_t i = 0; i < 2; ++i) Put(*b, i);
    }
    // Back-dating a's data file by an hour, after both handles are gone, makes it the older of the
    // two by modification time, which the tests below rely on when a is evicted first.
    fs::last_write_time(Path("a", ".data"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

// Fails the current test when the read fails but still returns an empty string, so the caller's
// comparison fails too instead of touching an absent value.
std::string ReadAll(const fs::path& p) {
  auto r = ReadFile(p);
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or("");
}

// For each size, checks the piece count, that the data file is created at the full size, that the
// last piece accepts only its exact length, and that the flushed bitmap holds one bit per piece.
// Example: 2621440 bytes is two whole pieces plus 524288, giving 3 pieces and a 1-byte bitmap.
TEST_F(CacheTest, PieceGeometry) {
  struct Case {
    int64_t size;
    int64_t pieces;
    int64_t last_len;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{MiB, 1, MiB}, Case{MiB + 1, 2, 1},
                        Case{2621440, 3, 524288}}) {
    SCOPED_TRACE(c.size);
    std::string id = fmt::format("g{}", c.size);
    auto f = Open(id, c.size);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Pieces(), c.pieces);
    EXPECT_EQ(fs::file_size(Path(id, ".data")), uint64_t(c.size));
    // A zero-size file has no pieces: Put at 0 is out of range, and a read returns zero bytes
    // without error.
    if (c.pieces == 0) {
      auto s = f->Put(0, ByteView{}, "");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "piece 0 out of range");
      uint8_t buf[4];
      auto n = f->ReadAt(buf, 0);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0u);
      continue;
    }
    int64_t last = c.pieces - 1;
    // Lengths one short and one over the last piece's are both refused; for size 1 these are 0 and
    // 2 bytes.
    for (int64_t len : {c.last_len - 1, c.last_len + 1}) {
      Bytes b(size_t(len), 7);
      auto s = f->Put(last, b, "");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), fmt::format("piece {}: got {} bytes, want {}", last, len, c.last_len));
    }
    for (int64_t i = 0; i < c.pieces; ++i) Put(*f, i);
    EXPECT_EQ(f->Present(), (Presence{c.pieces, c.size}));
    ASSERT_TRUE(f->Flush());
    // (pieces + 7) / 8 rounds up, so 1 piece and 3 pieces both need 1 byte.
    EXPECT_EQ(ReadAll(Path(id, ".bits")).size(), size_t((c.pieces + 7) / 8));
  }
}

// Presence counts each piece by its real length, so the short last piece adds 524288, not MiB.
TEST_F(CacheTest, PresentBytesAreExact) {
  // 3 pieces, the last one 524288 bytes.
  struct Case {
    std::vector<int64_t> put;
    Presence want;
  };
  const Case cases[] = {{{}, {0, 0}}, {{0}, {1, MiB}}, {{2}, {1, 524288}}, {{0, 2}, {2, MiB + 524288}}};
  for (const Case& c : cases) {
    // &c - cases is the case's index, so each case gets a file ID of its own.
    std::string id = fmt::format("p{}", &c - cases);
    auto f = Open(id, 2621440);
    ASSERT_TRUE(f);
    for (int64_t i : c.put) Put(*f, i);
    EXPECT_EQ(f->Present(), c.want) << id;
  }
  // Usage sums all four files: piece 0 in two cases (2 MiB) plus piece 2 in two cases (2 ×
  // 524288).
  EXPECT_EQ(cache_->Usage(), 2 * MiB + 2 * 524288);
}

// Each key is refused before anything is created, so the cache folder stays empty, and the error
// quotes the key's text.
TEST_F(CacheTest, BadKeysAreRefused) {
  for (const Key& k : {K(""), K("f", ""), Key{"", "share", "f", "v1"}, Key{"owner", "", "f", "v1"}}) {
    auto f = cache_->File(k, 10);
    ASSERT_FALSE(f) << k.Text();
    EXPECT_EQ(f.error().Text(), "bad cache key " + Quote(k.Text()));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CacheTest, AnyKeyIsOneFileOfItsOwnAndSurvivesARestart) {
  // Separators, slashes and escapes inside the parts never make two keys
  // share a data file, nor leave the cache folder.
  const std::vector<Key> keys = {
      K("a/b"), K("a_b"), Key{"own_er", "share", "b", "v1"}, Key{"owner", "share_a", "b", "v1"}, K("f", "../x"),
      K("%2F"), K(std::string("f\0x", 3)), K(".."), Key{"a%5Fb", "share", "f", "v1"}, Key{"a_b", "share", "f", "v1"}};
  // Each key gets a distinct fill byte, 'a' + i, so if two keys shared a data file, one of them
  // would read back the other's bytes.
  auto bytes_of = [](size_t i) { return Bytes(3, uint8_t('a' + i)); };
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].Text());
    auto f = cache_->File(keys[i], 3);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Put(0, bytes_of(i), ""));
    ASSERT_TRUE((*f)->Flush());
  }
  size_t data_files = 0;
  // Collisions are counted by data files: ten keys must yield ten .data files in the folder
  // itself.
  for (const auto& e : fs::directory_iterator(dir_)) data_files += e.path().extension() == ".data";
  EXPECT_EQ(data_files, keys.size());
  Reopen(0);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].Text());
    EXPECT_EQ(cache_->Present(keys[i], 3).pieces, 1);
    auto f = cache_->File(keys[i], 3);
    ASSERT_TRUE(f);
    Bytes got(3);
    ASSERT_TRUE((*f)->ReadAt(got, 0));
    EXPECT_EQ(got, bytes_of(i));
  }
}

// The cache hands out one shared File per key: asking again returns the same pointer, and the data
// file stays at 10 bytes.
TEST_F(CacheTest, OneFilePerKeyAndAVersionOnlyGrows) {
  auto f = Open("f", 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(Open("f", 10), f);
  Put(*f, 0);
  EXPECT_TRUE(f->Has(0));
  EXPECT_EQ(fs::file_size(Path("f", ".data")), 10u);
  // Asked for shorter, by a caller that has not learnt the new size yet.
  EXPECT_EQ(Open("f", 5), f);

  // The same file ID and version under another owner or share is another
  // file: nobody's pieces stand in for it.
  for (const Key& other : {Key{"mallory", "share", "f", "v1"}, Key{"owner", "other", "f", "v1"}}) {
    SCOPED_TRACE(other.Text());
    auto o = cache_->File(other, 10);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_NE(*o, f);
    EXPECT_FALSE((*o)->Has(0));
    EXPECT_EQ(cache_->Present(other, 10).pieces, 0);
  }
}

// A file that grows on its owner's computer keeps its version: the cached
// version grows in place, keeping its pieces but the old short last one.
TEST_F(CacheTest, GrowingVersionKeepsItsPieces) {
  // first is 2.5 MiB (3 pieces, the last 524288 bytes); grown is 3 MiB + 100 (4 pieces, the last
  // 100 bytes).
  const int64_t first = 2 * MiB + MiB / 2, grown = 3 * MiB + 100;
  auto f = Open("g", first);
  ASSERT_TRUE(f);
  f->SetPinned(true);
  for (int64_t i : {0, 2}) Put(*f, i);
  // Growing yields a new File that keeps the size, the pinned flag and piece 0, but not piece 2:
  // its length changes from 524288 to MiB, so it is listed as missing along with 1 and the new
  // piece 3.
  auto bigger = Open("g", grown);
  ASSERT_TRUE(bigger);
  ASSERT_NE(bigger, f);
  EXPECT_EQ(bigger->Size(), grown);
  EXPECT_TRUE(bigger->Pinned());
  EXPECT_EQ(bigger->Missing(0, 10), (std::vector<int64_t>{1, 2, 3}));
  // A caller still asking for the old size gets the grown File, and Present at the old size counts
  // only piece 0.
  EXPECT_EQ(Open("g", first), bigger);
  EXPECT_EQ(cache_->Present(K("g"), first).pieces, 1);
  Bytes buf(static_cast<size_t>(MiB));
  // The replaced handle reports kEvicted instead of serving data.
  auto old = f->ReadAt(buf, 0);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(kEvicted));
  ASSERT_TRUE(bigger->ReadAt(buf, 0));
  EXPECT_EQ(buf, Content("g", grown, 0));
  // The old short piece is refused at its old length; the longer one fits.
  Bytes short2 = Content("g", first, 2);
  // short2 holds piece 2 as it was at the old size; at the grown size piece 2 must be a whole MiB,
  // so it is refused even with its own digest.
  EXPECT_FALSE(bigger->Put(2, short2, Hash(short2)));
  for (int64_t i : {2, 3}) Put(*bigger, i);
  EXPECT_EQ(fs::file_size(Path("g", ".data")), uint64_t(grown));

  // What grew survives a restart at the new size.
  Reopen(0);
  auto again = Open("g", grown);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Missing(0, 10), (std::vector<int64_t>{1}));
  // PieceLength(grown, 3) is the 100-byte tail, read from offset 3 MiB.
  Bytes tail(size_t(PieceLength(grown, 3)));
  ASSERT_TRUE(again->ReadAt(tail, 3 * MiB));
  EXPECT_EQ(tail, Content("g", grown, 3));
}

// A refused Put stores nothing: after all six failures there is no bitmap file and the data file
// is still all zero bytes. Only the two digest failures carry kHashMismatch; the length and range
// errors do not.
TEST_F(CacheTest, BadPiecesAreNeverWritten) {
  const int64_t size = MiB + 100;
  auto f = Open("f", size);
  ASSERT_TRUE(f);
  // good is piece 1's real content (100 bytes); other is piece 1 of another file ID, so its digest
  // differs from good's.
  Bytes good = Content("f", size, 1);
  Bytes other = Content("g", size, 1);
  std::string upper = Hash(good);
  // Uppercasing the right digest must still fail, so digests are not compared case-blind.
  for (char& ch : upper) ch = char(std::toupper(ch));
  struct Case {
    int64_t i;
    Bytes data;
    std::string hash;
    std::string text;
    bool mismatch;
  };
  const Case cases[] = {
      {1, other, Hash(good), "piece 1: piece hash mismatch", true},
      {1, good, upper, "piece 1: piece hash mismatch", true},
      {1, Bytes(good.begin(), good.end() - 1), "", "piece 1: got 99 bytes, want 100", false},
      {0, good, Hash(good), "piece 0: got 100 bytes, want 1048576", false},
      {-1, good, "", "piece -1 out of range", false},
      {2, good, "", "piece 2 out of range", false},
  };
  for (const Case& c : cases) {
    auto s = f->Put(c.i, c.data, c.hash);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(s.error().Is(kHashMismatch), c.mismatch) << c.text;
  }
  EXPECT_EQ(f->Present(), (Presence{0, 0}));
  EXPECT_FALSE(fs::exists(Path("f", ".bits")));
  EXPECT_EQ(ReadAll(Path("f", ".data")), std::string(size_t(size), '\0'));
}

// Once piece 0 is present, later Puts succeed but leave its bytes as first written, with or
// without a digest; the first Put shows that an empty digest is accepted unchecked.
TEST_F(CacheTest, PresentPieceIsNotRewrittenAndEmptyHashSkipsCheck) {
  const int64_t size = 1000;
  auto f = Open("f", size);
  ASSERT_TRUE(f);
  Bytes first(size, 1), second(size, 2);
  ASSERT_TRUE(f->Put(0, first, ""));
  ASSERT_TRUE(f->Put(0, second, ""));
  ASSERT_TRUE(f->Put(0, second, Hash(second)));
  Bytes buf(size);
  ASSERT_TRUE(f->ReadAt(buf, 0));
  EXPECT_EQ(buf, first);
}

// Pieces 0 and 2 are present and 1 is absent. A read fails with kNotCached if any byte of its
// range falls in an absent piece, and then leaves the buffer untouched.
TEST_F(CacheTest, ReadsNeedEveryCoveredPiece) {
  const int64_t size = 2621440;
  auto f = Open("f", size);
  ASSERT_TRUE(f);
  Put(*f, 0);
  Put(*f, 2);
  Bytes whole;
  for (int64_t i = 0; i < 3; ++i) {
    Bytes p = Content("f", size, i);
    whole.insert(whole.end(), p.begin(), p.end());
  }
  struct Case {
    int64_t off;
    int64_t len;
    int64_t want;  // bytes read, or -1 - the absent piece named
  };
  // Example: MiB-10 with 11 bytes ends one byte into piece 1 and fails. 2 MiB+5 with 2 MiB stops
  // at the end of the file after 2621440 - 2097157 = 524283 bytes. Offsets at or past the end read
  // 0 bytes, as does a 0-length read.
  for (const Case& c : {Case{0, 10, 10}, Case{MiB - 10, 10, 10}, Case{MiB - 10, 11, -2}, Case{MiB, 1, -2},
                        Case{0, 3 * MiB, -2}, Case{2 * MiB + 5, 2 * MiB, 524283}, Case{size - 1, 1, 1},
                        Case{size, 10, 0}, Case{size + 100, 10, 0}, Case{5, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.off << "+" << c.len);
    Bytes buf(size_t(c.len), 0xEE);
    auto n = f->ReadAt(buf, c.off);
    if (c.want < 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), fmt::format("piece {}: piece not cached", -1 - c.want));
      EXPECT_TRUE(n.error().Is(kNotCached));
      EXPECT_EQ(buf, Bytes(size_t(c.len), 0xEE));
      continue;
    }
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(int64_t(*n), c.want);
    // std::min clamps offsets past the end, where zero bytes are compared.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.want, whole.begin() + std::min(c.off, size)));
  }
  Bytes buf(1);
  // A negative offset is an error, not an empty read.
  EXPECT_FALSE(f->ReadAt(buf, -1));
}

TEST_F(CacheTest, MissingAndHas) {
  auto f = Open("f", 10 * MiB);
  ASSERT_TRUE(f);
  Put(*f, 1);
  struct Case {
    int64_t from, to;
    std::vector<int64_t> want;
  };
  // Missing clips both ends to the file's pieces and treats to as inclusive: 9..9 gives {9}, -5..2
  // gives {0, 2}, while a reversed span (3..2) and spans outside 0..9 give nothing; only the
  // present piece 1 is skipped.
  for (const Case& c : {Case{-5, 2, {0, 2}}, Case{8, 100, {8, 9}}, Case{3, 2, {}}, Case{1, 1, {}}, Case{9, 9, {9}},
                        Case{-3, -1, {}}, Case{10, 20, {}}, Case{0, INT64_MAX, {0, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    EXPECT_EQ(f->Missing(c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  EXPECT_TRUE(f->Has(1));
  EXPECT_FALSE(f->Has(0));
  EXPECT_FALSE(f->Has(-1));
  EXPECT_FALSE(f->Has(10));
}

TEST_F(CacheTest, OnDiskFormat) {
  // The folder and its parent must be owner-only.
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_.parent_path()), 0700u);
  const int64_t size = 10 * MiB + 5;  // 11 pieces, 2 bitmap bytes
  auto f = Open("f", size);
  ASSERT_TRUE(f);
  Put(*f, 0);
  Put(*f, 9);
  Put(*f, 10);
  ASSERT_TRUE(f->Flush());
  // One bit per piece, lowest bit first: piece 0 sets 0x01 of byte 0, and pieces 9 and 10 set 0x02
  // and 0x04 of byte 1.
  EXPECT_EQ(ReadAll(Path("f", ".bits")), std::string("\x01\x06", 2));
  EXPECT_EQ(Mode(Path("f", ".bits")), 0600u);
  EXPECT_EQ(Mode(Path("f", ".data")), 0600u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
  // Each of the three files is named from the key's parts joined by underscores, with no other
  // entries in the folder.
  EXPECT_EQ(names, (std::set<std::string>{"owner_share_f_v1.bits", "owner_share_f_v1.data", "owner_share_f_v1.hashes"}));
  // Each stored piece's hash in text at 64 bytes per piece, for the checks
  // after an unclean stop.
  EXPECT_EQ(ReadAll(Path("f", ".hashes")).substr(9 * 64, 64), Hash(Content("f", size, 9)));
  EXPECT_EQ(Mode(Path("f", ".hashes")), 0600u);

  // The data file is the remote file itself, holes where pieces are missing.
  std::string data = ReadAll(Path("f", ".data"));
  ASSERT_EQ(int64_t(data.size()), size);
  Bytes p9 = Content("f", size, 9);
  // Piece 9 sits at its own offset in the data file, and the absent piece 1 reads as zeros.
  EXPECT_EQ(data.substr(9 * MiB, MiB), std::string(p9.begin(), p9.end()));
  EXPECT_EQ(data.substr(MiB, MiB), std::string(MiB, '\0'));
  struct stat st;
  ASSERT_EQ(::stat(Path("f", ".data").c_str(), &st), 0);
  // st_blocks counts 512-byte units; only 3 pieces are written, so fewer than 4 MiB allocated
  // shows the gaps are holes, not written zeros.
  EXPECT_LT(int64_t(st.st_blocks) * 512, 4 * MiB);
}

// Each case stores pieces 0 and 2, restarts, changes the files on disk, then reopens at
// reopen_size. A size change or a short data file removes the bitmap and leaves the data file at
// the reopened size. A bitmap of the wrong length stays on disk but none of its pieces count.
TEST_F(CacheTest, Restart) {
  const int64_t size = 2621440;
  struct Case {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& bits)> tamper;
    int64_t reopen_size;
    std::vector<int64_t> want_present;
    bool bits_kept;
  };
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, size, {0, 2}, true},
      {"other size", [](auto&, auto&) {}, size + 1, {}, false},
      {"smaller size", [](auto&, auto&) {}, 10, {}, false},
      {"bits empty", [](auto&, const fs::path& b) { fs::resize_file(b, 0); }, size, {}, true},
      {"bits too long", [](auto&, const fs::path& b) { fs::resize_file(b, 2); }, size, {}, true},
      {"data short", [](const fs::path& d, auto&) { fs::resize_file(d, size - 1); }, size, {}, false},
      {"stray high bits", [](auto&, const fs::path& b) { std::ofstream(b, std::ios::binary) << '\xf5'; }, size,
       {0, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = fmt::format("r{}", &c - cases.data());
    {
      auto f = Open(id, size);
      ASSERT_TRUE(f);
      Put(*f, 0);
      Put(*f, 2);
    }
    Reopen(0);
    c.tamper(Path(id, ".data"), Path(id, ".bits"));
    auto f = cache_->File(K(id, "v1"), c.reopen_size);
    ASSERT_TRUE(f);
    // Missing(0, 2) spans every piece of a 3-piece file; at size 10 it is clipped to the single
    // piece 0.
    EXPECT_EQ((*f)->Missing(0, 2).size(), size_t(PieceCount(c.reopen_size)) - c.want_present.size());
    EXPECT_EQ((*f)->Present().pieces, int64_t(c.want_present.size()));
    for (int64_t i : c.want_present) {
      // Pieces are read at the original size's lengths, since only the untouched and stray-bits
      // cases keep any.
      Bytes buf(size_t(PieceLength(size, i)));
      ASSERT_TRUE((*f)->ReadAt(buf, i * MiB));
      EXPECT_EQ(buf, Content(id, size, i));
    }
    EXPECT_EQ(fs::exists(Path(id, ".bits")), c.bits_kept);
    EXPECT_EQ(int64_t(fs::file_size(Path(id, ".data"))), c.reopen_size);
  }
}

TEST_F(CacheTest, WhatEarlierRunsLeftCountsTowardsTheCapacity) {
  LeaveTwoFiles();
  Reopen(4 * MiB);
  // Usage starts at 5 MiB, over the 4 MiB capacity, from what LeaveTwoFiles stored.
  EXPECT_EQ(cache_->Usage(), 5 * MiB);
  EXPECT_EQ(cache_->Present(K("a", "v1"), 3 * MiB).bytes, 3 * MiB);

  // A new version of b makes the old one useless.
  ASSERT_TRUE(cache_->File(K("b", "v2"), 2 * MiB));
  EXPECT_FALSE(fs::exists(Path("b", ".data")));
  EXPECT_EQ(cache_->Usage(), 3 * MiB);

  // Over the capacity the oldest goes first, whether open or not.
  auto c = Open("c", 2 * MiB);
  for (int64_t i = 0; i < 2; ++i) Put(*c, i);
  // The key given to Evict is spared. With usage at 3 + 2 MiB, removing the older a is enough to
  // get within 4 MiB, and c keeps both pieces.
  cache_->Evict(K("c", "v1"));
  EXPECT_FALSE(fs::exists(Path("a", ".data")));
  EXPECT_FALSE(fs::exists(Path("a", ".bits")));
  EXPECT_EQ(cache_->Usage(), 2 * MiB);
  EXPECT_EQ(c->Present().pieces, 2);
}

TEST_F(CacheTest, APinnedFileLeftByAnEarlierRunIsNeverEvicted) {
  // "a" is the oldest, and nobody has asked for it in this run.
  LeaveTwoFiles();
  // With a 2 MiB capacity, a (3 MiB) is pinned through SetPinnedFiles by share and file ID, b
  // holds 2 MiB and c 2 MiB: eviction sparing c can remove only b, which leaves 5 MiB, still above
  // the capacity.
  Reopen(2 * MiB);
  cache_->SetPinnedFiles({PinnedFile{"share", "a"}});
  auto c = Open("c", 2 * MiB);
  for (int64_t i = 0; i < 2; ++i) Put(*c, i);
  cache_->Evict(K("c"));
  EXPECT_TRUE(fs::exists(Path("a", ".data")));
  EXPECT_FALSE(fs::exists(Path("b", ".data")));
  EXPECT_EQ(cache_->Usage(), 5 * MiB);

  // Opened at last, it is pinned from the start and has all its pieces.
  auto a = Open("a", 3 * MiB);
  EXPECT_TRUE(a->Pinned());
  EXPECT_EQ(a->Present().pieces, 3);
  cache_->Evict(K("c"));
  EXPECT_EQ(a->Present().pieces, 3);
}

TEST_F(CacheTest, DropGivesBackOneFilesPiecesUnlessItIsKept) {
  LeaveTwoFiles();
  Reopen(0);
  // Left by the earlier run and never opened since.
  EXPECT_EQ(cache_->Drop(K("a")), 3 * MiB);
  EXPECT_FALSE(fs::exists(Path("a", ".data")));
  EXPECT_EQ(cache_->Usage(), 2 * MiB) << "another file's pieces stay";

  // Open, and kept by its own flag or by the kept list: nothing goes.
  auto b = Open("b", 2 * MiB);
  b->SetPinned(true);
  // While the file is pinned, whether by its own flag or by the pinned list, Drop frees 0 bytes.
  EXPECT_EQ(cache_->Drop(K("b")), 0);
  b->SetPinned(false);
  cache_->SetPinnedFiles({PinnedFile{"share", "b"}});
  EXPECT_EQ(cache_->Drop(K("b")), 0);
  EXPECT_EQ(cache_->Usage(), 2 * MiB);

  cache_->SetPinnedFiles({});
  EXPECT_EQ(cache_->Drop(K("b")), 2 * MiB);
  EXPECT_EQ(cache_->Usage(), 0);
  Bytes buf(10);
  // The dropped but still-held handle then reports kEvicted.
  EXPECT_TRUE(b->ReadAt(buf, 0).error().Is(kEvicted));
  EXPECT_EQ(cache_->Present(K("b"), 2 * MiB).bytes, 0);
}

TEST_F(CacheTest, StaleBitsAreReplacedByNextPut) {
  const int64_t size = 3 * MiB;
  {
    auto f = Open("f", size);
    Put(*f, 0);
  }
  Reopen(0);
  // A 3-piece file needs a 1-byte bitmap, so one cut to 5 bytes is not trusted and piece 0 reads
  // as absent. The next Put and Flush rewrite the bitmap with only piece 1's bit, 0x02.
  fs::resize_file(Path("f", ".bits"), 5);
  auto f = Open("f", size);
  EXPECT_FALSE(f->Has(0));
  Put(*f, 1);
  ASSERT_TRUE(f->Flush());
  EXPECT_EQ(ReadAll(Path("f", ".bits")), std::string("\x02", 1));
}

TEST_F(CacheTest, CloseKeepsDataAndRefusesOldHandles) {
  auto f = Open("f", 2 * MiB);
  Put(*f, 0);
  // Close brings usage to 0 and turns reads and writes on old handles into kEvicted, but the files
  // stay: a fresh Open gets a new File that still has piece 0.
  cache_->Close();
  EXPECT_EQ(cache_->Usage(), 0);
  Bytes buf(10);
  auto r = f->ReadAt(buf, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cache entry evicted");
  EXPECT_TRUE(r.error().Is(kEvicted));
  auto s = f->Put(1, Content("f", 2 * MiB, 1), "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kEvicted));

  auto again = Open("f", 2 * MiB);
  ASSERT_NE(again, f);
  EXPECT_TRUE(again->Has(0));
  EXPECT_FALSE(again->Has(1));
}

TEST_F(CacheTest, FailedBitmapSaveIsSilent) {
  auto f = Open("f", 2 * MiB);
  // A directory at the bitmap's temporary path makes saving it fail. Put still succeeds and the
  // piece reads back in this run, but with no bitmap on disk it is absent after Reopen.
  fs::create_directory(Path("f", ".bits.tmp"));
  Put(*f, 0);
  EXPECT_TRUE(f->Has(0));
  Bytes buf(MiB);
  ASSERT_TRUE(f->ReadAt(buf, 0));
  EXPECT_EQ(buf, Content("f", 2 * MiB, 0));
  EXPECT_FALSE(fs::exists(Path("f", ".bits")));
  Reopen(0);
  EXPECT_FALSE(Open("f", 2 * MiB)->Has(0));
}

TEST_F(CacheTest, FailedDataWriteLeavesPieceAbsent) {
  const int64_t size = 3 * MiB;
  ASSERT_TRUE(Open("f", size));
  // The cache is released before fork, so the child opens its own.
  cache_.reset();
  // In a child, a file size limit below piece 2 makes its write fail.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes the write past the RLIMIT_FSIZE limit fail with an error instead of
    // killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    auto c = Cache::Open(dir_, 0);
    if (!c) _exit(9);
    auto f = (*c)->File(K("f", "v1"), size);
    if (!f) _exit(10);
    // A 2 MiB limit puts piece 2, at offset 2 MiB, just past what may be written. Each _exit code
    // names the step that went wrong, and 0 means every step held.
    rlimit lim{2 * MiB, 2 * MiB};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(11);
    Bytes b = Content("f", size, 2);
    // Stored in memory at once; the writer's failure loses it.
    if (!(*f)->Put(2, b, Hash(b))) _exit(12);
    if (!(*f)->Flush()) _exit(13);
    // Present is 0 here: the lost piece 2 is not counted and piece 0 has not been stored yet.
    if ((*f)->Has(2) || (*f)->Present().pieces != 0) _exit(14);
    Bytes b0 = Content("f", size, 0);
    // Piece 0 lies below the limit, so it is written and saved normally.
    if (!(*f)->Put(0, b0, Hash(b0)) || !(*f)->Flush()) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Reopen(0);
  auto f = Open("f", size);
  // After Reopen, the child's piece 0 is present and pieces 1 and 2 are missing.
  EXPECT_EQ(f->Missing(0, 2), (std::vector<int64_t>{1, 2}));
}

// Files used in this order; eviction runs once at the end.
struct EvictCase {
  std::string name;
  // Capacity passed to Reopen; the 0 and -1 cases keep every file.
  int64_t cap;
  struct Entry {
    std::string id;
    int64_t pieces;
    bool pinned = false;
  };
  std::vector<Entry> files;
  // File ID passed to Evict, which keeps that file even when it is the oldest; empty names none of
  // the listed files.
  std::string spare;
  // Files read once after all Puts; this counts as use and moves them later in the eviction order.
  std::vector<std::string> read_after;
  std::set<std::string> evicted;
  // Expected Usage after the single Evict.
  int64_t usage_after;
};

class EvictTest : public CacheFixture, public ::testing::WithParamInterface<EvictCase> {};

// Each file is whole, pieces × MiB bytes. After one Evict, each evicted handle fails with
// kEvicted, its files are gone and reopening gives a new, empty File, while each kept file still
// returns the same object.
TEST_P(EvictTest, DropsWholeLeastRecentlyUsedFiles) {
  const EvictCase& c = GetParam();
  Reopen(c.cap);
  std::map<std::string, std::shared_ptr<File>> open;
  for (const auto& s : c.files) {
    auto f = Open(s.id, s.pieces * MiB);
    ASSERT_TRUE(f);
    f->SetPinned(s.pinned);
    for (int64_t i = 0; i < s.pieces; ++i) Put(*f, i);
    open[s.id] = f;
  }
  for (const auto& id : c.read_after) {
    Bytes b(1);
    ASSERT_TRUE(open[id]->ReadAt(b, 0));
  }
  cache_->Evict(K(c.spare, "v1"));
  EXPECT_EQ(cache_->Usage(), c.usage_after);
  for (const auto& s : c.files) {
    SCOPED_TRACE(s.id);
    auto& f = open[s.id];
    Bytes b(1);
    auto r = f->ReadAt(b, 0);
    if (c.evicted.contains(s.id)) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kEvicted));
      EXPECT_FALSE(f->Put(0, Content(s.id, s.pieces * MiB, 0), ""));
      EXPECT_FALSE(fs::exists(Path(s.id, ".data")));
      EXPECT_FALSE(fs::exists(Path(s.id, ".bits")));
      auto fresh = Open(s.id, s.pieces * MiB);
      EXPECT_NE(fresh, f);
      EXPECT_EQ(fresh->Present().pieces, 0);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_EQ(Open(s.id, s.pieces * MiB), f);
    }
  }
}

// Examples: OldestFirstUntilWithin drops X then Y to bring 6 MiB within 3 MiB, ending at 2 MiB.
// ReadRefreshes reads X, making Y the oldest, and dropping Y reaches exactly 4 MiB.
// PinnedAndSparedStay drops A (60) from 130 MiB, leaving pinned B and spared C at 70.
// OnlyProtectedOverCap stays at 4 MiB above a 1 MiB capacity.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvictTest,
    ::testing::Values(
        EvictCase{"PinnedAndSparedStay", 100 * MiB, {{"A", 60}, {"B", 30, true}, {"C", 40}}, "C", {}, {"A"}, 70 * MiB},
        EvictCase{"OldestFirstUntilWithin", 3 * MiB, {{"X", 2}, {"Y", 2}, {"Z", 2}}, "", {}, {"X", "Y"}, 2 * MiB},
        EvictCase{"ReadRefreshes", 4 * MiB, {{"X", 2}, {"Y", 2}, {"Z", 2}}, "", {"X"}, {"Y"}, 4 * MiB},
        EvictCase{"AtCapacityKeepsAll", 4 * MiB, {{"X", 2}, {"Y", 2}}, "", {}, {}, 4 * MiB},
        EvictCase{"OnlyProtectedOverCap", MiB, {{"X", 2, true}, {"Y", 2}}, "Y", {}, {}, 4 * MiB},
        EvictCase{"ZeroCapDisables", 0, {{"X", 2}}, "", {}, {}, 2 * MiB},
        EvictCase{"NegativeCapDisables", -1, {{"X", 2}}, "", {}, {}, 2 * MiB}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fwk::piece

namespace fwk::piece {
namespace {

// Streaming never waits for a sync: the writer puts pieces into the data
// file behind the readers, and a closed cache has saved everything stored.
TEST_F(CacheTest, ClosedCacheKeepsEveryStoredPiece) {
  // kSaveBatch + 1 pieces are stored, one more than a batch, and the last is read back right after
  // its Put. Once the handle is gone and the cache restarts, every one of them must still be
  // present.
  const int64_t pieces = int64_t(kSaveBatch) + 8;
  {
    auto f = Open("f", pieces * MiB);
    ASSERT_TRUE(f);
    for (int64_t i = 0; i <= int64_t(kSaveBatch); ++i) Put(*f, i);
    Bytes buf(MiB);
    ASSERT_TRUE(f->ReadAt(buf, int64_t(kSaveBatch) * MiB));
    EXPECT_EQ(buf, Content("f", pieces * MiB, int64_t(kSaveBatch)));
  }
  Reopen(0);
  auto f = Open("f", pieces * MiB);
  EXPECT_EQ(f->Present().pieces, int64_t(kSaveBatch) + 1);
}

}  // namespace
}  // namespace fwk::piece
