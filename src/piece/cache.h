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
// Lock order: the cache's lock before a file's locks (piece/file.h), never
// the reverse. File operations never take the cache's lock, and no lock is
// held while piece bytes are read or written.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "piece/file.h"

namespace fwk::piece {

// What a pin names: a file of a share, whatever its version.
struct PinnedFile {
  std::string share;
  std::string file_id;
  auto operator<=>(const PinnedFile&) const = default;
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
  Result<std::shared_ptr<piece::File>> File(const piece::Key& key, int64_t size) EXCLUDES(mu_);

  // What is present of a file version, open or left by an earlier run;
  // unlike File, nothing is opened or created. Unknown keys have nothing.
  Presence Present(const piece::Key& key, int64_t size) EXCLUDES(mu_);

  // Clears the pin flag of every open version of the file but `keep`'s
  // version: a pin follows the file to its newest version.
  void UnpinOthers(const piece::Key& keep) EXCLUDES(mu_);

  // The files the user keeps, as this computer's own records list them.
  // What earlier runs left of them is never evicted, whether or not anybody
  // has asked for them yet, so a pin holds whatever the catalog says.
  void SetPinnedFiles(std::set<PinnedFile> files) EXCLUDES(mu_);

  // Bytes present in all open files and in those earlier runs left.
  int64_t Usage() EXCLUDES(mu_);

  // Drops least recently used files, open or left by earlier runs, never
  // pinned ones nor the spared version, until the total present is within
  // the capacity.
  void Evict(const piece::Key& spare) EXCLUDES(mu_);

  // Drops every version of the key's file, open or left by earlier runs,
  // unless a pin still needs it; the bytes given back. Open handles refuse
  // further reads and writes with kEvicted.
  int64_t Drop(const piece::Key& key) EXCLUDES(mu_);

  // Writes and syncs every open file and marks the cache cleanly closed;
  // their data stays on disk. Opening a file afterwards drops the mark.
  void Close() EXCLUDES(mu_);

 private:
  Cache(std::filesystem::path dir, int64_t capacity);
  // Releases files removed from files_ and lets their keys be opened again.
  void Retire(const std::vector<std::shared_ptr<piece::File>>& files, bool remove) EXCLUDES(mu_);
  // Counts the files an earlier run left in dir_.
  void TakeLeftovers() EXCLUDES(mu_);
  // Deletes the files of bases taken out of leftovers_ and marked busy.
  void RemoveFiles(const std::vector<std::string>& bases) EXCLUDES(mu_);

  const std::filesystem::path dir_;
  const int64_t cap_;
  const std::shared_ptr<Writer> writer_;
  // The last run closed cleanly: its bitmaps hold without checks. Set by
  // Open, before anybody else holds the cache.
  bool trusted_ = false;

  // Guards the table of files below, never a file's own state.
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // By base name, so that no two open Files share a data file.
  std::map<std::string, std::shared_ptr<piece::File>> files_ GUARDED_BY(mu_);
  // Base names being opened or retired; File waits for them.
  std::set<std::string> busy_ GUARDED_BY(mu_);
  // What earlier runs left on disk and nobody has opened since: counted and
  // evicted like open files, so the capacity holds across restarts.
  struct Leftover {
    int64_t size = 0;
    Presence present;
    piece::File::Clock::time_point last_used;
    PinnedFile file;
  };
  std::map<std::string, Leftover> leftovers_ GUARDED_BY(mu_);
  std::set<PinnedFile> pinned_files_ GUARDED_BY(mu_);
  CondVar busy_done_;
};

}  // namespace fwk::piece
