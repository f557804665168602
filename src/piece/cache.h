// The on-disk cache of other members' files. Each file version is one data
// file of the full size with fetched pieces at their own offsets (holes
// elsewhere) and a bitmap of the pieces present; whole least-recently-used
// unpinned versions are dropped to stay under the capacity.
//
// Lock order: the cache's lock before a file's lock, never the reverse; a
// file's save lock before its own lock. File operations never take the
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
#include "base/error.h"
#include "piece/hash.h"

namespace fwk::piece {

// Pieces stored between two saves of a file's bitmap.
inline constexpr uint64_t kSaveBatch = 32;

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

// One cached file version. Handles stay valid after eviction or Close, but
// then refuse reads and writes with kEvicted; look the file up afresh for
// every operation.
class File {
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
  // its hash; it is readable at once. The saved bitmap follows in batches
  // (every kSaveBatch pieces, when the file is complete, on Flush and on
  // close), each replaced only after the bytes it marks are synced, so a
  // crash loses at most the pieces since the last save and never claims a
  // piece whose bytes are not on disk. A failure to save is silent (the
  // pieces are fetched again after a restart). A piece already present is
  // not written again.
  Status Put(int64_t i, ByteView data, std::string_view hash);
  // Saves the bitmap now: every piece stored so far survives a crash.
  Status Flush();

  // Reads min(Size() - off, buf.size()) bytes at `off`, all of which must lie
  // on present pieces; otherwise fails naming the first absent piece and
  // reads nothing. At or past the end it reads 0 bytes.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off);

  // Pinned files are never evicted. Held in memory only.
  void SetPinned(bool pinned);
  bool Pinned() const;

 private:
  friend class Cache;
  using Clock = std::chrono::steady_clock;

  // Shared so that I/O can run outside mu_ while Close drops the file.
  struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
  };

  struct Usage {
    int64_t bytes;
    Clock::time_point last_used;
    bool pinned;
  };

  File(piece::Key key, std::string base, int64_t size, const std::filesystem::path& dir, int fd,
       std::vector<uint8_t> bits);

  bool HasLocked(int64_t i) const { return (bits_[size_t(i / 8)] >> (i % 8)) & 1; }
  Presence PresentLocked() const;
  Usage Snapshot() const;
  // Saves the bitmap if nobody has saved one that includes generation `gen`.
  void Save(uint64_t gen);
  // Marks the file closed and waits for writers and the bitmap saver; with
  // `remove`, deletes its files.
  void Retire(bool remove);

  const piece::Key key_;
  const std::string base_;
  const int64_t size_;
  const int64_t n_;
  const std::filesystem::path data_path_;
  const std::filesystem::path bits_path_;
  const std::filesystem::path tmp_path_;

  // Serialises bitmap saves; taken before mu_, never while holding it.
  std::mutex save_mu_;

  mutable std::mutex mu_;
  std::condition_variable write_done_;
  std::shared_ptr<Fd> fd_;
  std::vector<uint8_t> bits_;
  int64_t present_ = 0;
  // Pieces being written; nobody reads them or writes them twice meanwhile.
  std::vector<int64_t> writing_;
  // Bumped by every stored piece; saved_gen_ is the newest one on disk.
  uint64_t dirty_gen_ = 0;
  uint64_t saved_gen_ = 0;
  // The bitmap as last saved (or loaded): the pieces known to be on disk.
  std::vector<uint8_t> saved_bits_;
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

  // The one open File of the key, opening or creating its data file. Pieces
  // saved by an earlier run count when the data file still has `size` bytes.
  // A file named by SetPinnedFiles starts pinned.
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

  // Closes every open file; their data stays on disk.
  void Close();

 private:
  Cache(std::filesystem::path dir, int64_t capacity) : dir_(std::move(dir)), cap_(capacity) {}
  // Releases files removed from files_ and lets their keys be opened again.
  void Retire(const std::vector<std::shared_ptr<piece::File>>& files, bool remove);
  // Counts the files an earlier run left in dir_.
  void TakeLeftovers();
  // Deletes the files of bases taken out of leftovers_ and marked busy.
  void RemoveFiles(const std::vector<std::string>& bases);

  const std::filesystem::path dir_;
  const int64_t cap_;

  std::mutex mu_;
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
