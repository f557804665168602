// The on-disk cache of other members' files. Each file version is one data
// file of the full size with fetched pieces at their own offsets (holes
// elsewhere), a bitmap of the pieces present and their hashes beside it;
// whole least-recently-used unpinned versions are dropped to stay under the
// capacity.
//
// A stored piece is readable at once from memory; a writer thread puts it
// into the data file behind the readers, without syncing. What a restart
// may serve: after a clean Close, every piece its bitmap marks; after an
// unclean stop, a piece only once its bytes match the hash kept beside the
// bitmap (checked on its first read; a piece that fails is absent and is
// fetched again). A pinned file is synced whole once complete.
//
// Lock order: the cache's lock before a file's lock, never the reverse; a
// file's drain lock before its own lock. File operations never take the
// cache's lock, and no lock is held while piece bytes are read or written.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/rawbytes.h"
#include "base/error.h"
#include "base/slices.h"
#include "piece/hash.h"

namespace fwk::piece {

// Pieces written between two saves of a file's bitmap.
inline constexpr uint64_t kSaveBatch = 32;
// Bytes of stored pieces waiting for the writer before Put waits for it;
// small, so that a reader's memory stays bounded while readahead runs.
inline constexpr int64_t kPendingLimit = 8 * kPieceSize;

// Callers test these by identity through any wrapping.
inline const ErrorId kHashMismatch{"piece hash mismatch"};
inline const ErrorId kNotCached{"piece not cached"};
inline const ErrorId kEvicted{"cache entry evicted"};

// One version of one remote file as its owner shares it. The owner and the
// share are part of it, so that no member's pieces can stand in for
// another's file, whatever IDs its catalog entry carries.
struct Key {
  std::string owner;
  std::string share;
  std::string file_id;
  std::string version;

  // "<owner>/<share>/<file id>@<version>".
  std::string Text() const { return owner + "/" + share + "/" + file_id + "@" + version; }
  auto operator<=>(const Key&) const = default;
};

// What a pin names: a file of a share, whatever its version.
struct PinnedFile {
  std::string share;
  std::string file_id;
  auto operator<=>(const PinnedFile&) const = default;
};

struct Presence {
  int64_t pieces = 0;
  int64_t bytes = 0;
  bool operator==(const Presence&) const = default;
};

class Cache;
class Writer;

// One cached file version. Handles stay valid after eviction or Close, but
// then refuse reads and writes with kEvicted; look the file up afresh for
// every operation.
class File : public std::enable_shared_from_this<File> {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const piece::Key& Key() const { return key_; }
  int64_t Size() const { return size_; }
  int64_t Pieces() const { return n_; }

  // False for an index outside the file.
  bool Has(int64_t i) const;
  // The absent pieces i with max(from, 0) <= i <= to and i < Pieces(), ascending.
  std::vector<int64_t> Missing(int64_t from, int64_t to) const;
  // Pieces present and the exact number of bytes they hold.
  Presence Present() const;

  // Stores piece i after checking its length and, when `hash` is not empty,
  // its hash; it is readable at once, from memory until the writer has put
  // it into the data file. The saved bitmap follows the writer in batches
  // and only ever marks pieces already written. A write that fails loses
  // the piece (it is fetched again). A piece already present is not stored
  // again. Waits while the writer is more than kPendingLimit behind.
  Status Put(int64_t i, ByteView data, std::string_view hash);
  // The same, keeping `data` without a copy; left alone when refused.
  Status Put(int64_t i, RawBytes&& data, std::string_view hash);
  // Writes every stored piece and syncs them with the bitmap: they survive
  // a crash of the machine.
  Status Flush();

  // Where the min(Size() - off, length) bytes at `off` lie, all of which
  // must be on present pieces; otherwise fails naming the first absent
  // piece. At or past the end, nothing. The slices stay readable after an
  // eviction.
  Result<Slices> Locate(int64_t off, int64_t length);
  // The same bytes copied into `buf`, as many as it holds.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off);

  // Pinned files are never evicted. Held in memory only.
  void SetPinned(bool pinned);
  bool Pinned() const;

 private:
  friend class Cache;
  friend class Writer;
  using Clock = std::chrono::steady_clock;

  struct Usage {
    int64_t bytes;
    Clock::time_point last_used;
    bool pinned;
  };

  // A stored piece the writer has not put into the data file yet.
  struct Pending {
    std::shared_ptr<const RawBytes> data;
    std::string hash;
  };

  File(piece::Key key, std::string base, int64_t size, const std::filesystem::path& dir, int fd, int hash_fd,
       std::vector<uint8_t> bits, bool verified, std::shared_ptr<Writer> writer);

  static bool Bit(const std::vector<uint8_t>& bits, int64_t i) { return (bits[size_t(i / 8)] >> (i % 8)) & 1; }
  bool HasLocked(int64_t i) const { return Bit(bits_, i); }
  Presence PresentLocked() const;
  Usage Snapshot() const;
  // Forgets piece i (a failed write or check): absent, fetched again.
  void DropLocked(int64_t i);
  // Writes the pending pieces, then saves the bitmap when a batch is due,
  // nothing is left pending or `durable` asks for a sync first; the bytes
  // written. Run by the writer, by Flush and by Retire.
  int64_t Drain(bool durable);
  // Checks piece i, read from the data file, against the hash kept beside
  // it; false when it failed, and it is absent from then on.
  bool Verify(int64_t i);
  // Marks the file closed after draining it (or, with `remove`, dropping
  // what is pending and deleting its files).
  void Retire(bool remove);

  const piece::Key key_;
  const std::string base_;
  const int64_t size_;
  const int64_t n_;
  const std::filesystem::path data_path_;
  const std::filesystem::path bits_path_;
  const std::filesystem::path tmp_path_;
  const std::filesystem::path hash_path_;
  const std::shared_ptr<Writer> writer_;

  // Serialises draining; taken before mu_, never while holding it.
  std::mutex drain_mu_;
  // Serialises checks of unverified pieces; taken before mu_.
  std::mutex verify_mu_;

  mutable std::mutex mu_;
  // Shared so that I/O can run outside mu_ while Close drops the file.
  std::shared_ptr<SharedFd> fd_;
  std::shared_ptr<SharedFd> hash_fd_;
  // Present: in the data file, or pending.
  std::vector<uint8_t> bits_;
  int64_t present_ = 0;
  std::map<int64_t, Pending> pending_;
  // Why a piece's write failed (a full disk, say), until it is stored again:
  // what a reader of that piece is told.
  std::map<int64_t, Error> unwritten_;
  // Pieces in the data file: what a saved bitmap may claim.
  std::vector<uint8_t> disk_bits_;
  // Pieces of an unclean stop's bitmap not checked against their hash yet.
  std::vector<uint8_t> unverified_;
  // Pieces written since the bitmap was last saved.
  uint64_t unsaved_ = 0;
  // Bumped by every stored piece; synced_gen_ is the newest one synced.
  uint64_t put_gen_ = 0;
  uint64_t synced_gen_ = 0;
  // Complete and pinned, and synced so.
  bool durable_ = false;
  // Set when syncing the data failed: which pieces reached the disk is then
  // unknown, so no bitmap is saved and no piece stored any more.
  std::optional<Error> broken_;
  Clock::time_point last_used_;
  bool pinned_ = false;
  bool closed_ = false;
};

class Cache {
 public:
  // Creates `dir` (0700, with parents). A capacity of zero or less disables
  // eviction.
  static Result<std::shared_ptr<Cache>> Open(const std::filesystem::path& dir, int64_t capacity);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // The one open File of the key, opening or creating it; asked larger, it grows in place (a
  // short last piece goes), asked smaller, it stands. An earlier run's pieces count when the
  // data file still has `size` bytes. A file named by SetPinnedFiles starts pinned.
  Result<std::shared_ptr<piece::File>> File(const piece::Key& key, int64_t size);

  // What is present of a file version, open or left by an earlier run;
  // unlike File, nothing is opened or created. Unknown keys have nothing.
  Presence Present(const piece::Key& key, int64_t size);

  // Clears the pin flag of every open version of the file but `keep`'s
  // version: a pin follows the file to its newest version.
  void UnpinOthers(const piece::Key& keep);

  // The files the user keeps, as this computer's own records list them.
  // What earlier runs left of them is never evicted, whether or not anybody
  // has asked for them yet, so a pin holds whatever the catalog says.
  void SetPinnedFiles(std::set<PinnedFile> files);

  // Bytes present in all open files and in those earlier runs left.
  int64_t Usage();

  // Drops least recently used files, open or left by earlier runs, never
  // pinned ones nor the spared version, until the total present is within
  // the capacity.
  void Evict(const piece::Key& spare);

  // Drops every version of the key's file, open or left by earlier runs,
  // unless a pin still needs it; the bytes given back. Open handles refuse
  // further reads and writes with kEvicted.
  int64_t Drop(const piece::Key& key);

  // Writes and syncs every open file and marks the cache cleanly closed;
  // their data stays on disk. Opening a file afterwards drops the mark.
  void Close();

 private:
  Cache(std::filesystem::path dir, int64_t capacity);
  // Releases files removed from files_ and lets their keys be opened again.
  void Retire(const std::vector<std::shared_ptr<piece::File>>& files, bool remove);
  // Counts the files an earlier run left in dir_.
  void TakeLeftovers();
  // Deletes the files of bases taken out of leftovers_ and marked busy.
  void RemoveFiles(const std::vector<std::string>& bases);

  const std::filesystem::path dir_;
  const int64_t cap_;
  const std::shared_ptr<Writer> writer_;
  // The last run closed cleanly: its bitmaps hold without checks.
  bool trusted_ = false;

  std::mutex mu_;
  bool closed_ = false;
  // By base name, so that no two open Files share a data file.
  std::map<std::string, std::shared_ptr<piece::File>> files_;
  // Base names being opened or retired; File waits for them.
  std::set<std::string> busy_;
  // What earlier runs left on disk and nobody has opened since: counted and
  // evicted like open files, so the capacity holds across restarts.
  struct Leftover {
    int64_t size = 0;
    Presence present;
    piece::File::Clock::time_point last_used;
    PinnedFile file;
  };
  std::map<std::string, Leftover> leftovers_;
  std::set<PinnedFile> pinned_files_;
  std::condition_variable busy_done_;
};

}  // namespace fwk::piece
