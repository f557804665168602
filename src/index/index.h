// The index of the folders this computer shares: for each share its regular
// files with stable IDs and metadata versions, and the one door through which
// other members read them. Piece hashes are learnt as pieces are served and
// kept in memory for manifests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "index/beneath.h"
#include "team/records.h"

namespace fwk::index {

// Callers test these by identity through any wrapping. kNotShared is answered
// apart from the others, so a member never learns which files exist in a
// share it may not see.
inline const ErrorId kNoRoot{"share has no root"};
inline const ErrorId kNoSuchShare{"no such share"};
inline const ErrorId kNotShared{"not shared with you"};
inline const ErrorId kNoSuchFile{"no such file"};
inline const ErrorId kOutOfRange{"piece out of range"};

// 24 hex characters naming the file at `rel_path` in the share; it survives
// edits and changes with a move or rename.
std::string FileID(std::string_view share_id, std::string_view rel_path);

// 16 hex characters from size, modification time and inode: any save, in
// place or by rename, makes a new one.
std::string VersionOf(int64_t size, int64_t mod_time_ns, uint64_t inode);
std::string VersionOf(const struct stat& st);

// Nanoseconds since the epoch; far-off times wrap rather than overflow.
int64_t ModTimeNs(const struct stat& st);

// What a scan or an open saw of a file beyond its entry: enough to tell a
// file that only grew from one replaced or rewritten. Equal stamps make
// equal versions.
struct Stamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mod_time = 0;  // nanoseconds
  bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const struct stat& st);

// Whether a scan leaves out files and folders of this name.
bool LeftOut(std::string_view name);

// An earlier scan of the same share, sorted by path, with its stamps: the
// entries of files whose stamps did not move are taken from it as they
// are, sparing their hashes.
struct Known {
  std::span<const team::FileEntry> files;
  std::span<const Stamp> stamps;
};

// The share's regular files sorted by path bytes, walking without following
// links and leaving out hidden names, "Icon\r" and names ending in ".tmp".
// Only a failure at the root itself is an error; anything unreadable below
// it is left out. So are names that are not UTF-8, whose paths could not
// travel to members nor be read back; `not_utf8` counts them. `stamps`, when
// given, receives one stamp per entry, in the same order.
Result<std::vector<team::FileEntry>> Scan(std::string_view share_id, const std::filesystem::path& root,
                                          size_t* not_utf8 = nullptr, std::vector<Stamp>* stamps = nullptr,
                                          Known known = {});

struct ShareFiles {
  team::Share share;
  std::vector<team::FileEntry> files;  // sorted by path
};

struct Opened {
  UniqueFd file;
  team::FileEntry entry;  // the file as members may read it now
  Stamp stamp;            // the file when it was opened
};

struct Piece {
  std::span<const uint8_t> bytes;  // a prefix of the caller's buffer
  std::string hash;
};

class Index {
 public:
  // Scans share.root and installs the result; true unless the share was
  // known and nothing a member could see has changed. A failed scan leaves
  // the share as it was.
  //
  // A file that only grew since the last scan keeps its version, so that
  // members reading it carry on at the new size: same inode, larger, and
  // every piece served of it still hashes as it did (see MayGrow).
  // Anything else that changed the metadata makes a new version. An
  // unchanged file costs no read.
  Result<bool> Set(const team::Share& share);
  void Remove(std::string_view share_id);
  std::optional<ShareFiles> Share(std::string_view share_id) const;
  std::vector<std::string> ShareIDs() const;

  // Opens the file for `member`, who must hold a grant, at exactly
  // `version`; any other version fails with team::kFileChanged carrying the
  // current entry. A file that grew since the last scan is still served as
  // the scan saw it, up to the size members know. Nothing is left open on
  // failure.
  Result<Opened> Open(std::string_view member, std::string_view share_id, std::string_view file_id,
                      std::string_view version) const;

  // Reads piece `i` of a file from Open into `buf` (at least one piece
  // long). A file that is shorter, changed other than by growing since it
  // was opened, or whose piece no longer holds the bytes once served under
  // this version, fails rather than yielding bytes of another version.
  Result<Piece> ReadPiece(const Opened& opened, int64_t i, std::span<uint8_t> buf);

  // One hash per piece of the entry's version: those served since start,
  // empty strings elsewhere.
  std::vector<std::string> Manifest(const team::FileEntry& entry) const;

 private:
  // Every file once (an owner may share 100,000 frames), found by ID
  // through a list of places.
  struct ShareIndex {
    team::Share share;
    std::vector<team::FileEntry> list;  // sorted by path
    std::vector<Stamp> stamps;          // as scanned, one per entry of list
    std::vector<uint32_t> by_id;        // places in list, sorted by file ID
    size_t not_utf8 = 0;                // names the scan left out

    // The place in list of the file with this ID.
    std::optional<size_t> Find(std::string_view file_id) const;
  };
  // The hashes of the pieces served of one version, as long as it was then.
  struct Served {
    int64_t size = 0;
    std::vector<std::string> hashes;  // empty where not served
  };
  static int64_t NowNs();
  // Whether the version may keep growing: the hashes of everything served
  // of it live in memory, so it must be one that no earlier run can have
  // served, last modified since the index started.
  bool MayGrow(const team::FileEntry& e) const { return e.mod_time > started_; }
  // What members see of the record itself, besides its files.
  static bool SameRecord(const team::Share& a, const team::Share& b);
  // Keeps the versions of files that only grew since `prev`.
  void KeepGrown(const ShareIndex& prev, ShareIndex& next) const;
  bool Grew(int root, const team::FileEntry& before, const Stamp& was) const;
  // False when the piece was served before with other bytes.
  bool RememberHash(const team::FileEntry& entry, int64_t i, const std::string& hash);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ShareIndex>, std::less<>> shares_;
  // Wall-clock nanoseconds.
  const int64_t started_ = NowNs();

  // Never held together with mu_.
  mutable std::mutex hmu_;
  std::unordered_map<std::string, Served> hashes_;  // "<file id>@<version>"
};

}  // namespace fwk::index
