// The team folder: the catalog turned into items with stable identifiers. The
// daemon keeps one built tree as a snapshot and builds it again after each
// change it signals (catalog, shares, pins), never per query.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "sched/fetcher.h"
#include "team/records.h"

namespace fwk::daemon {

inline const ErrorId kNoSuchItem{"no such item", ErrorKind::kNotFound, "no-such-item"};

inline constexpr std::string_view kRootID = "root";
inline constexpr std::string_view kSharedID = "d:shared";
inline constexpr std::string_view kMineID = "d:mine";

// "d:" and the first 10 bytes of SHA-256 over the parts joined by NUL bytes,
// in hex: stable for as long as the parts stay the same.
std::string DirID(std::initializer_list<std::string_view> parts);
// "f:<share>:<file>".
std::string FileItemID(std::string_view share_id, std::string_view file_id);
// The files that pinned item identifiers name; other identifiers name none.
std::set<piece::PinnedFile> PinnedFiles(const std::vector<std::string>& pins);

struct Tree {
  std::map<std::string, api::Item, std::less<>> items;
  // A folder's children, folders first, then by name without regard to case.
  std::map<std::string, std::vector<std::string>, std::less<>> children;
  std::map<std::string, sched::FileRef, std::less<>> files;
  // Own files' paths on this disk, by item identifier; filled by the daemon.
  std::map<std::string, std::string, std::less<>> local_paths;

  const api::Item* Find(std::string_view id) const;
  // Every file item at or below `id`.
  std::vector<std::string> FilesBelow(std::string_view id) const;
};

// The tree as `me` sees the catalog; without a catalog, just the three
// fixed folders.
Tree BuildTree(const team::Catalog* catalog, std::string_view me, const std::set<std::string>& pins);

}  // namespace fwk::daemon
