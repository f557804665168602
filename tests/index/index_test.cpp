/*
 * Exercises Index against real files under the ShareDir fixture. Set scans a share root and
 * reports whether anything members see changed. Share and ShareIDs hand out copies, and Remove
 * drops a share. Open checks the grant, the file ID and the version, then returns a read-only
 * handle with the current entry. ReadPiece fills a caller's buffer with one piece and records its
 * hash in Manifest. Files are changed, swapped or grown between these calls, and several tests
 * compare counts of open descriptors to show that failing calls close whatever they opened.
 */
#include "index/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "index/helpers.h"
#include "piece/hash.h"

namespace fwk::index {
namespace {

using testing::Pattern;
using testing::SetModTime;
using testing::ShareDir;
using testing::Spit;
namespace fs = std::filesystem;

const std::string kUnknownFile = "000000000000000000000000";

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted every time, so it
// cancels out when two counts are compared.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class IndexTest : public ShareDir {
 protected:
  // Every share is owned by "olga", so tests that open as "olga" pass the grant check through
  // ownership alone.
  team::Share MakeShare(std::string id, std::vector<std::string> grants, const fs::path& root) {
    return team::Share{.id = std::move(id),
                       .name = "Footage",
                       .owner = "olga",
                       .root = root.string(),
                       .grants = std::move(grants),
                       .created = {}};
  }
  void MustSet(const team::Share& s) {
    auto r = idx_.Set(s);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Searches a fresh copy of the share's file list; when the path is missing it records a failure
  // and returns a default entry so the caller can go on.
  team::FileEntry Entry(std::string_view share_id, std::string_view path) {
    auto sf = idx_.Share(share_id);
    EXPECT_TRUE(sf);
    if (sf) {
      for (const auto& f : sf->files) {
        if (f.path == path) return f;
      }
    }
    ADD_FAILURE() << "no entry " << path;
    return {};
  }
  // Opens at the indexed version.
  Result<Opened> OpenAsOwner(std::string_view share_id, std::string_view path) {
    team::FileEntry e = Entry(share_id, path);
    // Because the caller is the owner, only the ID and version decide the outcome.
    return idx_.Open("olga", share_id, e.id, e.version);
  }

  Index idx_;
};

TEST_F(IndexTest, RescanReportsChangeOnlyForWhatMembersSee) {
  struct Case {
    const char* what;
    std::function<void(team::Share&, const fs::path&)> apply;
    bool changed;
  };
  // The expected flag follows what members see: grant order, the share name and each file's
  // metadata count as changes, while owner and creation time do not. In the comma case
  // {"ana","team"} becomes {"ana,team"}, so grant boundaries must survive the comparison.
  const Case cases[] = {
      {"nothing", [](team::Share&, const fs::path&) {}, false},
      {"touch a file", [](team::Share&, const fs::path& r) { SetModTime(r / "a.mov", 2000000000); }, true},
      {"rewrite a file, same size and time",
       [](team::Share&, const fs::path& r) {
         // A new inode is a new file even when size and time agree.
         Spit(r / "a.new", "aaaa");
         SetModTime(r / "a.new", 1000000000);
         fs::rename(r / "a.new", r / "a.mov");
       },
       true},
      {"add a file", [](team::Share&, const fs::path& r) { Spit(r / "c.mov"); }, true},
      {"add an excluded file", [](team::Share&, const fs::path& r) { Spit(r / "c.mov.tmp"); }, false},
      {"remove a file", [](team::Share&, const fs::path& r) { fs::remove(r / "b.mov"); }, true},
      {"rename a file", [](team::Share&, const fs::path& r) { fs::rename(r / "b.mov", r / "c.mov"); }, true},
      {"add a grant", [](team::Share& s, const fs::path&) { s.grants.push_back("bob"); }, true},
      {"reorder grants", [](team::Share& s, const fs::path&) { std::swap(s.grants[0], s.grants[1]); }, true},
      {"split a grant at its comma", [](team::Share& s, const fs::path&) { s.grants = {"ana,team"}; }, true},
      {"rename the share", [](team::Share& s, const fs::path&) { s.name = "Other"; }, true},
      {"change only the owner", [](team::Share& s, const fs::path&) { s.owner = "pavel"; }, false},
      {"change only the created time", [](team::Share& s, const fs::path&) { s.created = Now(); }, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Each case gets its own directory and share ID, so no case inherits changes from the one
    // before.
    fs::path dir = base_ / ("case" + std::to_string(k));
    Spit(dir / "a.mov", "aaaa");
    Spit(dir / "b.mov", "bbbb");
    // Fixed modification times make the "nothing" case compare equal and make the touch to 2 s a
    // real change.
    SetModTime(dir / "a.mov", 1000000000);
    SetModTime(dir / "b.mov", 1000000000);
    team::Share s = MakeShare("s" + std::to_string(k++), {"ana", "team"}, dir);
    auto first = idx_.Set(s);
    ASSERT_TRUE(first) << c.what << ": " << first.error().Text();
    EXPECT_TRUE(*first) << c.what << ": a new share is always a change";
    c.apply(s, dir);
    auto again = idx_.Set(s);
    ASSERT_TRUE(again) << c.what << ": " << again.error().Text();
    EXPECT_EQ(*again, c.changed) << c.what;
    // What the rescan took over from the scan before is what a fresh scan finds.
    auto fresh = Scan(s.id, dir);
    ASSERT_TRUE(fresh) << c.what;
    EXPECT_EQ(idx_.Share(s.id)->files, *fresh) << c.what;
  }
}

TEST_F(IndexTest, FailedSetKeepsThePreviousState) {
  Spit(root_ / "a.mov");
  team::Share s = MakeShare("s1", {"team"}, root_);
  MustSet(s);

  // An empty root is refused with kNoRoot and the fixed text "share has no root".
  team::Share no_root = s;
  no_root.root.clear();
  auto r = idx_.Set(no_root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoRoot));
  EXPECT_EQ(r.error().Text(), "share has no root");

  // The missing root fails the scan, and the grant change must not be applied either.
  team::Share moved = s;
  moved.root = (base_ / "gone").string();
  moved.grants = {"ana"};
  EXPECT_FALSE(idx_.Set(moved));

  // Both failed Set calls leave the first share and its single file in place.
  auto kept = idx_.Share("s1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->share, s);
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_EQ(kept->files[0].path, "a.mov");
}

TEST_F(IndexTest, ShareCopiesIDsAndRemove) {
  Spit(root_ / "a.mov");
  for (const char* id : {"s2", "s10", "s1"}) MustSet(MakeShare(id, {"team"}, root_));
  // IDs come back in byte order, so "s10" sorts between "s1" and "s2".
  EXPECT_EQ(idx_.ShareIDs(), (std::vector<std::string>{"s1", "s10", "s2"}));

  // Share returns a copy; clearing its files and grants leaves the stored share unchanged.
  auto copy = idx_.Share("s1");
  ASSERT_TRUE(copy);
  copy->files.clear();
  copy->share.grants.clear();
  EXPECT_EQ(idx_.Share("s1")->files.size(), 1u);
  EXPECT_EQ(idx_.Share("s1")->share.grants, std::vector<std::string>{"team"});
  EXPECT_FALSE(idx_.Share("nope"));

  team::FileEntry e = Entry("s1", "a.mov");
  // Removing an unknown ID returns nothing to check and must leave the other shares alone.
  idx_.Remove("nope");
  idx_.Remove("s1");
  EXPECT_EQ(idx_.ShareIDs(), (std::vector<std::string>{"s10", "s2"}));
  // Once the share is removed, the same ID and version that opened before now fail with
  // kNoSuchShare.
  auto gone = idx_.Open("olga", "s1", e.id, e.version);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kNoSuchShare));
}

TEST_F(IndexTest, GrantsAreCheckedBeforeTheFileLookup) {
  Spit(root_ / "a.mov");
  MustSet(MakeShare("only-ana", {"ana"}, root_));
  MustSet(MakeShare("all", {"team"}, root_));
  MustSet(MakeShare("owner-only", {}, root_));

  struct Case {
    const char* share;
    const char* member;
    bool known_file;
    const ErrorId* want;  // null: opens
  };
  // Grant names match exactly ("Ana" is refused), an empty member is refused even under the "team"
  // grant, and an empty grant list admits only the owner. A member without the grant gets
  // kNotShared for unknown IDs as well, so the grant check must come before the file lookup.
  const Case cases[] = {
      {"only-ana", "ana", true, nullptr},
      {"only-ana", "olga", true, nullptr},  // the owner
      {"only-ana", "bob", true, &kNotShared},
      {"only-ana", "bob", false, &kNotShared},  // says nothing about which IDs exist
      {"only-ana", "Ana", true, &kNotShared},
      {"only-ana", "", true, &kNotShared},
      {"only-ana", "ana", false, &kNoSuchFile},
      {"all", "bob", true, nullptr},
      {"all", "", true, &kNotShared},
      {"all", "", false, &kNotShared},
      {"owner-only", "olga", true, nullptr},
      {"owner-only", "ana", true, &kNotShared},
      {"missing", "olga", true, &kNoSuchShare},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.share) + "/" + c.member + (c.known_file ? "" : " unknown file");
    // The "missing" share has no entries, so it borrows a real ID and version from "all"; the
    // failure must then come from the share lookup.
    team::FileEntry e = std::string_view(c.share) == "missing" ? Entry("all", "a.mov") : Entry(c.share, "a.mov");
    auto r = idx_.Open(c.member, c.share, c.known_file ? e.id : kUnknownFile, e.version);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << what << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().Is(*c.want)) << what << ": " << r.error().Text();
    // The error text must be exactly the ErrorId's own text, with no added detail.
    EXPECT_EQ(r.error().Text(), c.want->text) << what;
  }
}

TEST_F(IndexTest, WrongVersionCarriesTheCurrentEntry) {
  Spit(root_ / "Day 1/A001.mov", "first take");
  SetModTime(root_ / "Day 1/A001.mov", 1000000000);
  MustSet(MakeShare("s1", {"team"}, root_));
  team::FileEntry old = Entry("s1", "Day 1/A001.mov");

  // Shorter: a file that only grew is still served as scanned until the
  // next scan.
  Spit(root_ / "Day 1/A001.mov", "take two");  // the index has not rescanned
  // The expected current entry is built from lstat: size 8 bytes for "take two", against the 10
  // bytes of "first take".
  struct stat st = testing::Lstat(root_ / "Day 1/A001.mov");
  team::FileEntry now{.id = old.id, .path = old.path, .size = 8, .mod_time = ModTimeNs(st), .version = VersionOf(st)};
  ASSERT_NE(now.version, old.version);

  int fds = OpenFds();
  // The asked versions are the empty string, the scanned version, and the current version with its
  // first character dropped; all fail, so a partial version is not accepted.
  for (const std::string& asked : {std::string(), old.version, now.version.substr(1)}) {
    auto r = idx_.Open("ana", "s1", old.id, asked);
    ASSERT_FALSE(r) << "version " << asked;
    EXPECT_TRUE(r.error().Is(team::kFileChanged));
    EXPECT_EQ(r.error().Text(), "file changed; current version " + now.version);
    // The ChangedFile payload must survive Wrap so the current entry still reaches a peer.
    Error wrapped = Wrap("peer", r.error());
    const team::ChangedFile* ve = wrapped.Payload<team::ChangedFile>();
    ASSERT_NE(ve, nullptr);
    EXPECT_EQ(ve->current, now);
  }
  EXPECT_EQ(OpenFds(), fds) << "a failed open left a file open";

  // Asking for the current version opens without a rescan, and the entry carries the new metadata.
  auto ok = idx_.Open("ana", "s1", old.id, now.version);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->entry, now);
  char c;
  EXPECT_EQ(::pread(ok->file.Get(), &c, 1, 0), 1);
  // A write through the handle must fail.
  EXPECT_LT(::pwrite(ok->file.Get(), "x", 1, 0), 0) << "the handle must be read-only";
}

TEST_F(IndexTest, SwappedPathsAreNeverServed) {
  // After the scan, each path is replaced by something that leads elsewhere
  // or is not a regular file; the index still holds the old entry.
  struct Case {
    const char* what;
    const char* path;
    std::function<void(const fs::path& root, const fs::path& outside)> swap;
  };
  const Case cases[] = {
      {"file replaced by a link out", "a.mov",
       [](const fs::path& r, const fs::path& o) {
         fs::remove(r / "a.mov");
         fs::create_symlink(o / "secret.txt", r / "a.mov");
       }},
      {"file replaced by a link inside", "b.mov",
       [](const fs::path& r, const fs::path&) {
         fs::remove(r / "b.mov");
         fs::create_symlink("a.mov", r / "b.mov");
       }},
      {"folder replaced by a link out", "Day 1/secret.txt",
       [](const fs::path& r, const fs::path& o) {
         fs::remove_all(r / "Day 1");
         fs::create_symlink(o, r / "Day 1");
       }},
      {"file replaced by a named pipe", "pipe.mov",
       [](const fs::path& r, const fs::path&) {
         fs::remove(r / "pipe.mov");
         ASSERT_EQ(::mkfifo((r / "pipe.mov").c_str(), 0600), 0);
       }},
      {"file replaced by a folder", "c.mov",
       [](const fs::path& r, const fs::path&) {
         fs::remove(r / "c.mov");
         fs::create_directory(r / "c.mov");
       }},
  };
  // All paths are written and scanned first, so every case has an entry before its swap.
  for (const char* p : {"a.mov", "b.mov", "c.mov", "pipe.mov", "Day 1/secret.txt"}) Spit(root_ / p);
  MustSet(MakeShare("s1", {"team"}, root_));
  std::vector<team::FileEntry> entries;
  for (const Case& c : cases) entries.push_back(Entry("s1", c.path));
  for (const Case& c : cases) c.swap(root_, outside_);

  int fds = OpenFds();
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Each entry is tried with its scanned version and with an empty version. Both must give
    // kNoSuchFile with no ChangedFile payload, so nothing about the swapped-in target is reported.
    for (const std::string& v : {entries[k].version, std::string()}) {
      auto r = idx_.Open("olga", "s1", entries[k].id, v);
      ASSERT_FALSE(r) << cases[k].what;
      EXPECT_TRUE(r.error().Is(kNoSuchFile)) << cases[k].what << ": " << r.error().Text();
      EXPECT_EQ(r.error().Payload<team::ChangedFile>(), nullptr) << cases[k].what << ": leaks metadata of the target";
    }
  }
  // Every failed open must have closed whatever it opened.
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(IndexTest, PieceBoundaries) {
  struct Case {
    int64_t size;
    int64_t piece;
    int64_t want_len;  // -1: out of range
  };
  // The cases imply a piece size of 1048576: a 1048577-byte file has piece 0 of 1048576 bytes and
  // piece 1 of 1 byte, and a 0-byte file has no piece 0. Negative indices and an index of
  // INT64_MAX/2, whose byte offset cannot fit in int64, must be out of range.
  const Case cases[] = {
      {0, 0, -1},
      {1, 0, 1},
      {1048576, 0, 1048576},
      {1048576, 1, -1},
      {1048577, 1, 1},
      {1048577, 0, 1048576},
      {2097152, 1, 1048576},
      {2097152, 2, -1},
      {2097152, -1, -1},
      {1048577, INT64_MAX / 2, -1},
  };
  Bytes buf(static_cast<size_t>(piece::kPieceSize));
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(c.size) + ".mov";
    // Several cases share a file size, so each file is written only once; its pattern is seeded
    // with the low byte of the size.
    if (!fs::exists(root_ / name)) Spit(root_ / name, Pattern(c.size, uint8_t(c.size)));
  }
  MustSet(MakeShare("s1", {"team"}, root_));
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(c.size) + ".mov";
    std::string what = name + " piece " + std::to_string(c.piece);
    auto opened = OpenAsOwner("s1", name);
    ASSERT_TRUE(opened) << what << ": " << opened.error().Text();
    auto p = idx_.ReadPiece(*opened, c.piece, buf);
    if (c.want_len < 0) {
      ASSERT_FALSE(p) << what;
      EXPECT_TRUE(p.error().Is(kOutOfRange));
      EXPECT_EQ(p.error().Text(), "piece " + std::to_string(c.piece) + " out of range");
      continue;
    }
    ASSERT_TRUE(p) << what << ": " << p.error().Text();
    Bytes whole = Pattern(c.size, uint8_t(c.size));
    Bytes want(whole.begin() + c.piece * piece::kPieceSize, whole.begin() + c.piece * piece::kPieceSize + c.want_len);
    ASSERT_EQ(int64_t(p->bytes.size()), c.want_len) << what;
    EXPECT_TRUE(std::equal(p->bytes.begin(), p->bytes.end(), want.begin())) << what;
    // The returned bytes point into the caller's buffer rather than a copy.
    EXPECT_EQ(p->bytes.data(), buf.data());
    EXPECT_EQ(p->hash, piece::Hash(want)) << what;
  }

  auto opened = OpenAsOwner("s1", "f1048577.mov");
  ASSERT_TRUE(opened);
  Bytes small(1000);
  // A buffer shorter than the piece makes ReadPiece fail.
  EXPECT_FALSE(idx_.ReadPiece(*opened, 0, small));
}

TEST_F(IndexTest, ManifestHoldsWhatWasServed) {
  const int64_t size = 2 * piece::kPieceSize + 10;
  Spit(root_ / "three.mov", Pattern(size));
  Spit(root_ / "empty.mov", "");
  MustSet(MakeShare("s1", {"team"}, root_));
  auto opened = OpenAsOwner("s1", "three.mov");
  ASSERT_TRUE(opened);
  const team::FileEntry e = opened->entry;
  // There is one slot per piece, here 3 for two full pieces plus 10 bytes, and each slot stays
  // empty until that piece is served.
  EXPECT_EQ(idx_.Manifest(e), (std::vector<std::string>{"", "", ""}));

  Bytes buf(static_cast<size_t>(piece::kPieceSize));
  auto p1 = idx_.ReadPiece(*opened, 1, buf);
  ASSERT_TRUE(p1) << p1.error().Text();
  EXPECT_EQ(idx_.Manifest(e), (std::vector<std::string>{"", p1->hash, ""}));

  // The hashes belong to one version of one file.
  team::FileEntry other_version = e;
  // A different version or file ID sees only empty slots, even though piece 1 of this file has
  // been hashed.
  other_version.version = "0000000000000000";
  EXPECT_EQ(idx_.Manifest(other_version), (std::vector<std::string>{"", "", ""}));
  team::FileEntry other_file = e;
  other_file.id = kUnknownFile;
  EXPECT_EQ(idx_.Manifest(other_file), (std::vector<std::string>{"", "", ""}));

  auto p2 = idx_.ReadPiece(*opened, 2, buf);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->hash, piece::Hash(ByteView(Pattern(size)).subspan(2 * piece::kPieceSize)));
  EXPECT_EQ(idx_.Manifest(e), (std::vector<std::string>{"", p1->hash, p2->hash}));

  auto empty = OpenAsOwner("s1", "empty.mov");
  ASSERT_TRUE(empty);
  // An empty file has zero pieces, so its manifest is empty.
  EXPECT_TRUE(idx_.Manifest(empty->entry).empty());
}

TEST_F(IndexTest, FileChangedAfterOpenFailsTheRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* piece1_error;
  };
  // Shortening to one piece plus 10 bytes leaves piece 1 with 10 of its 1048576 bytes, hence
  // "ended early". The same-size rewrite gets a new modification time and is reported as a change
  // during the read.
  const Case cases[] = {
      {"shortened", [](const fs::path& p) { fs::resize_file(p, piece::kPieceSize + 10); },
       "read piece 1: file ended early"},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, "read piece 1: file ended early"},
      {"rewritten in place, same size",
       [](const fs::path& p) {
         Spit(p, Pattern(2 * piece::kPieceSize, 99));
         SetModTime(p, 3000000000);
       },
       "read piece 1: file changed during the read"},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    std::string name = "clip" + std::to_string(k) + ".mov";
    Spit(root_ / name, Pattern(2 * piece::kPieceSize));
    SetModTime(root_ / name, 1000000000);
  }
  MustSet(MakeShare("s1", {"team"}, root_));
  Bytes buf(static_cast<size_t>(piece::kPieceSize));
  int k = 0;
  for (const Case& c : cases) {
    std::string name = "clip" + std::to_string(k++) + ".mov";
    auto opened = OpenAsOwner("s1", name);
    ASSERT_TRUE(opened) << c.what;
    c.change(root_ / name);
    for (int64_t i : {0, 1}) {
      auto p = idx_.ReadPiece(*opened, i, buf);
      // The stream is evaluated only when the assertion fails, which is exactly when p holds a
      // value, so p->bytes is safe to read there.
      ASSERT_FALSE(p) << c.what << ": piece " << i << " read " << p->bytes.size() << " bytes";
      if (i == 1) {
        EXPECT_EQ(p.error().Text(), c.piece1_error) << c.what;
      }
    }
    // Failed reads record no hashes.
    EXPECT_EQ(idx_.Manifest(opened->entry), (std::vector<std::string>{"", ""})) << c.what;
  }
}

TEST_F(IndexTest, ReadersRunWhileSharesChange) {
  // Under the sanitizers this catches a list freed or changed under a reader.
  for (int k = 0; k < 20; ++k) Spit(root_ / ("c" + std::to_string(k) + ".mov"), Pattern(4096, uint8_t(k)));
  team::Share s = MakeShare("s1", {"team"}, root_);
  MustSet(s);
  // The readers work from this copy, so removing the share never frees the list they walk.
  std::vector<team::FileEntry> files = idx_.Share("s1")->files;

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      Bytes buf(static_cast<size_t>(piece::kPieceSize));
      // Each reader starts at a different file, offset by its thread number.
      for (size_t n = size_t(t); !stop.load(); ++n) {
        const team::FileEntry& e = files[n % files.size()];
        auto opened = idx_.Open("ana", "s1", e.id, e.version);
        // While the share is removed, kNoSuchShare is the only failure allowed.
        if (!opened) {
          EXPECT_TRUE(opened.error().Is(kNoSuchShare)) << opened.error().Text();
          continue;
        }
        auto p = idx_.ReadPiece(*opened, 0, buf);
        EXPECT_TRUE(p) << p.error().Text();
        // Each 4096-byte file fits in a single piece.
        EXPECT_EQ(idx_.Manifest(opened->entry).size(), 1u);
        (void)idx_.Share("s1");
        served.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // "ana" is admitted through the "team" grant in both lists, so only Remove can turn a reader
    // away.
    s.grants = round % 2 ? std::vector<std::string>{"team"} : std::vector<std::string>{"team", "ana"};
    EXPECT_TRUE(idx_.Set(s));
    if (round % 10 == 0) idx_.Remove("s1");
  }
  // The final Set leaves the share in place; without it the wait for 50 serves could spin forever.
  MustSet(s);
  while (served.load() < 50) std::this_thread::yield();
  stop = true;
  // Clearing the jthreads joins them after stop is set.
  readers.clear();
}

void Append(const fs::path& p, ByteView bytes) {
  // O_APPEND writes at the end of the same inode, so the file grows in place.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
}

void Overwrite(const fs::path& p, int64_t off, std::string_view bytes) {
  // Without O_TRUNC, pwrite changes bytes in place and the size stays the same unless the write
  // runs past the end.
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), ssize_t(bytes.size()));
  ::close(fd);
}

// A recording still being written keeps its version while it only grows, so
// members reading it carry on; anything else makes a new one.
TEST_F(IndexTest, GrowingFileKeepsItsVersion) {
  // That is 1.5 pieces: piece 0 is full and piece 1 is half. One more piece appended makes 2.5, so
  // pieces 0 and 1 are full and piece 2 is half.
  const int64_t first = piece::kPieceSize + piece::kPieceSize / 2;  // the last piece short
  const Bytes more = Pattern(piece::kPieceSize, 7);
  struct Case {
    const char* what;
    std::vector<int64_t> served;  // before the change
    std::function<void(const fs::path&)> change;
    bool kept;
    // Last written before the index started: an earlier run may have
    // served it, and what it served is not known.
    bool older = false;
  };
  // The version is kept only when the file grew and no served piece's bytes changed, and never for
  // a file last written before the index started.
  const Case cases[] = {
      {"appended, nothing served", {}, [&](const fs::path& p) { Append(p, more); }, true},
      {"appended, written before the index started", {}, [&](const fs::path& p) { Append(p, more); }, false, true},
      {"appended after pieces were served", {0, 1}, [&](const fs::path& p) { Append(p, more); }, true},
      {"unserved piece rewritten and appended", {1},
       [&](const fs::path& p) {
         Overwrite(p, 10, "edit");
         Append(p, more);
       },
       true},
      {"served piece rewritten and appended", {0},
       [&](const fs::path& p) {
         Overwrite(p, 10, "edit");
         Append(p, more);
       },
       false},
      {"served short last piece rewritten and appended", {1},
       [&](const fs::path& p) {
         Overwrite(p, first - 1, "e");
         Append(p, more);
       },
       false},
      {"rewritten in place, same size", {},
       [&](const fs::path& p) {
         Overwrite(p, 10, "edit");
         SetModTime(p, 3000000000);
       },
       false},
      {"shortened", {}, [&](const fs::path& p) { fs::resize_file(p, first - 1); }, false},
      {"replaced by a longer file", {},
       [&](const fs::path& p) {
         Spit(p.string() + ".tmp", Pattern(first + 5));
         fs::rename(p.string() + ".tmp", p);
       },
       false},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    fs::path p = root_ / ("rec" + std::to_string(k) + ".mov");
    Spit(p, Pattern(first));
    // "Older" files get a modification time of 1 s, before the index started.
    if (cases[k].older) SetModTime(p, 1000000000);
  }
  team::Share share = MakeShare("s1", {"team"}, root_);
  MustSet(share);
  Bytes buf(static_cast<size_t>(piece::kPieceSize));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string name = "rec" + std::to_string(k) + ".mov";
    const team::FileEntry before = Entry("s1", name);
    {
      // The handle sits in its own scope, so it is closed before the file changes.
      auto opened = OpenAsOwner("s1", name);
      ASSERT_TRUE(opened);
      for (int64_t i : c.served) ASSERT_TRUE(idx_.ReadPiece(*opened, i, buf));
    }
    c.change(root_ / name);
    // The rescan reports a change even when the version is kept, because the size changed.
    auto changed = idx_.Set(share);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    const team::FileEntry after = Entry("s1", name);
    EXPECT_EQ(after.size, int64_t(fs::file_size(root_ / name)));
    EXPECT_EQ(after.version == before.version, c.kept);
    if (!c.kept) {
      auto stale = idx_.Open("olga", "s1", before.id, before.version);
      ASSERT_FALSE(stale);
      EXPECT_TRUE(stale.error().Is(team::kFileChanged));
      continue;
    }
    // The kept version reads at the new size; the pieces served before keep
    // their hashes but the short last one, which is a longer piece now.
    auto opened = idx_.Open("olga", "s1", before.id, before.version);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->entry.size, after.size);
    auto manifest = idx_.Manifest(after);
    // Piece 1 was half-length before the append and is full-length now, so its old hash is
    // dropped; slot 1 is empty even where piece 1 was served.
    ASSERT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest[1], "");
    for (int64_t i : {1, 2}) {
      auto p = idx_.ReadPiece(*opened, i, buf);
      ASSERT_TRUE(p) << p.error().Text();
      // Each read matches PieceLength at the new size: 1048576 bytes for piece 1 and half that for
      // piece 2.
      EXPECT_EQ(int64_t(p->bytes.size()), piece::PieceLength(after.size, i));
    }
    // A rescan with nothing new changes nothing.
    auto again = idx_.Set(share);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(Entry("s1", name).version, before.version);
  }
}

// Between the append and the next scan the file is still served as members
// know it, and a served piece that changed is refused rather than served
// under the old version.
TEST_F(IndexTest, GrowthBeforeTheRescan) {
  // This is one piece plus 100 bytes, so piece 1 is 100 bytes long.
  const int64_t first = piece::kPieceSize + 100;
  Spit(root_ / "rec.mov", Pattern(first));
  Spit(root_ / "older.mov", Pattern(first));
  SetModTime(root_ / "older.mov", 1000000000);
  MustSet(MakeShare("s1", {"team"}, root_));
  // Last written before the index started, it cannot keep its version.
  const team::FileEntry older = Entry("s1", "older.mov");
  // Appending to the older file makes its scanned version fail at once, without a rescan.
  Append(root_ / "older.mov", Pattern(10, 3));
  auto stale = idx_.Open("olga", "s1", older.id, older.version);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(team::kFileChanged));

  Bytes buf(static_cast<size_t>(piece::kPieceSize));
  auto opened = OpenAsOwner("s1", "rec.mov");
  ASSERT_TRUE(opened);
  auto p0 = idx_.ReadPiece(*opened, 0, buf);
  ASSERT_TRUE(p0);
  const std::string h0 = p0->hash;
  auto p1 = idx_.ReadPiece(*opened, 1, buf);
  ASSERT_TRUE(p1);
  const std::string h1 = p1->hash;

  // After the append, reads stay capped at the scanned size, so piece 1 still has 100 bytes and
  // hash h1, and a fresh open still reports the scanned size.
  Append(root_ / "rec.mov", Pattern(5000, 3));
  // The open handle and a fresh open both still read the size of the scan.
  auto again = idx_.ReadPiece(*opened, 1, buf);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->hash, h1);
  auto reopened = OpenAsOwner("s1", "rec.mov");
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(reopened->entry.size, first);

  // The first 4 bytes of the served piece 0 are rewritten before another append, so piece 0 is
  // refused. The manifest keeps the hash h0 that was served.
  Overwrite(root_ / "rec.mov", 0, "edit");
  Append(root_ / "rec.mov", Pattern(10, 4));
  auto edited = idx_.ReadPiece(*reopened, 0, buf);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Text(), "read piece 0: file changed since it was served");
  EXPECT_EQ(idx_.Manifest(reopened->entry)[0], h0);
}
}  // namespace
}  // namespace fwk::index
