// One cached version of a remote file: its pieces, where they lie (memory
// until the writer has put them into the data file) and its bitmap.
//
// Lock order: drain_mu_, then verify_mu_, then mu_; the cache's lock comes
// before all of them. No lock is held while piece bytes are read or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/rawbytes.h"
#include "base/slices.h"
#include "base/thread_annotations.h"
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
  bool Has(int64_t i) const EXCLUDES(mu_);
  // The absent pieces i with max(from, 0) <= i <= to and i < Pieces(), ascending.
  std::vector<int64_t> Missing(int64_t from, int64_t to) const EXCLUDES(mu_);
  // Pieces present and the exact number of bytes they hold.
  Presence Present() const EXCLUDES(mu_);

  // Stores piece i after checking its length and, when `hash` is not empty,
  // its hash; it is readable at once, from memory until the writer has put
  // it into the data file. The saved bitmap follows the writer in batches
  // and only ever marks pieces already written. A write that fails loses
  // the piece (it is fetched again). A piece already present is not stored
  // again. Waits while the writer is more than kPendingLimit behind.
  Status Put(int64_t i, ByteView data, std::string_view hash) EXCLUDES(mu_);
  // The same, keeping `data` without a copy; left alone when refused.
  Status Put(int64_t i, RawBytes&& data, std::string_view hash) EXCLUDES(mu_);
  // Writes every stored piece and syncs them with the bitmap: they survive
  // a crash of the machine.
  Status Flush() EXCLUDES(mu_, drain_mu_);

  // Where the min(Size() - off, length) bytes at `off` lie, all of which
  // must be on present pieces; otherwise fails naming the first absent
  // piece. At or past the end, nothing. The slices stay readable after an
  // eviction.
  Result<Slices> Locate(int64_t off, int64_t length) EXCLUDES(mu_, verify_mu_);
  // The same bytes copied into `buf`, as many as it holds.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) EXCLUDES(mu_, verify_mu_);

  // Pinned files are never evicted. Held in memory only.
  void SetPinned(bool pinned) EXCLUDES(mu_);
  bool Pinned() const EXCLUDES(mu_);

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
  bool HasLocked(int64_t i) const REQUIRES(mu_) { return Bit(bits_, i); }
  Presence PresentLocked() const REQUIRES(mu_);
  Usage Snapshot() const EXCLUDES(mu_);
  // Whether every stored piece is synced with its bitmap.
  bool Synced() const EXCLUDES(mu_);
  // Forgets piece i (a failed write or check): absent, fetched again.
  void DropLocked(int64_t i) REQUIRES(mu_);
  // Writes the pending pieces, then saves the bitmap when a batch is due,
  // nothing is left pending or `durable` asks for a sync first; the bytes
  // written. Run by the writer, by Flush and by Retire.
  int64_t Drain(bool durable) EXCLUDES(mu_, drain_mu_);
  // Checks piece i, read from the data file, against the hash kept beside
  // it; false when it failed, and it is absent from then on.
  bool Verify(int64_t i) EXCLUDES(mu_, verify_mu_);
  // Marks the file closed after draining it (or, with `remove`, dropping
  // what is pending and deleting its files).
  void Retire(bool remove) EXCLUDES(mu_, drain_mu_, verify_mu_);

  const piece::Key key_;
  const std::string base_;
  const int64_t size_;
  const int64_t n_;
  const std::filesystem::path data_path_;
  const std::filesystem::path bits_path_;
  const std::filesystem::path tmp_path_;
  const std::filesystem::path hash_path_;
  const std::shared_ptr<Writer> writer_;

  // Serialises draining.
  Mutex drain_mu_ ACQUIRED_BEFORE(verify_mu_, mu_);
  // Serialises checks of unverified pieces.
  Mutex verify_mu_ ACQUIRED_BEFORE(mu_);

  // Guards the piece state below; held only for bookkeeping.
  mutable Mutex mu_;
  // Shared so that I/O can run outside mu_ while Close drops the file.
  std::shared_ptr<SharedFd> fd_ GUARDED_BY(mu_);
  std::shared_ptr<SharedFd> hash_fd_ GUARDED_BY(mu_);
  // Present: in the data file, or pending.
  std::vector<uint8_t> bits_ GUARDED_BY(mu_);
  int64_t present_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, Pending> pending_ GUARDED_BY(mu_);
  // Why a piece's write failed (a full disk, say), until it is stored again:
  // what a reader of that piece is told.
  std::map<int64_t, Error> unwritten_ GUARDED_BY(mu_);
  // Pieces in the data file: what a saved bitmap may claim.
  std::vector<uint8_t> disk_bits_ GUARDED_BY(mu_);
  // Pieces of an unclean stop's bitmap not checked against their hash yet.
  std::vector<uint8_t> unverified_ GUARDED_BY(mu_);
  // Pieces written since the bitmap was last saved.
  uint64_t unsaved_ GUARDED_BY(mu_) = 0;
  // Bumped by every stored piece; synced_gen_ is the newest one synced.
  uint64_t put_gen_ GUARDED_BY(mu_) = 0;
  uint64_t synced_gen_ GUARDED_BY(mu_) = 0;
  // Complete and pinned, and synced so.
  bool durable_ GUARDED_BY(mu_) = false;
  // Set when syncing the data failed: which pieces reached the disk is then
  // unknown, so no bitmap is saved and no piece stored any more.
  std::optional<Error> broken_ GUARDED_BY(mu_);
  Clock::time_point last_used_ GUARDED_BY(mu_);
  bool pinned_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fwk::piece
