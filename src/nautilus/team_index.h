// The team folder as the file manager sees it: the daemon's items by their
// path below the mount point, the actions they call for and their emblems.
// Plain data, no GLib, so that it can be checked on its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extclient/records.h"

namespace fwk::nautilus {

// The path below the mount ("" for the mount itself), or nothing outside it.
std::optional<std::string> BelowMount(std::string_view mount, std::string_view path);

class TeamIndex {
 public:
  TeamIndex() = default;
  // The working set, placed by following each item's parents up to the root.
  explicit TeamIndex(const std::vector<extclient::Item>& items);

  const extclient::Item* Find(const std::string& path) const;
  // The files at or below a path that live on other computers, with their
  // paths; valid while the index lives.
  struct Placed {
    const std::string* path;
    const extclient::Item* item;
  };
  std::vector<Placed> RemoteFilesAt(const std::string& path) const;
  // The paths whose record differs from the other index, or is in one only.
  std::vector<std::string> Changed(const TeamIndex& other) const;

 private:
  std::map<std::string, extclient::Item> by_path_;
};

// What a selection in the team folder offers: keeping its files when one of
// them isn't kept, freeing them when one is kept or holds bytes here.
struct Offer {
  bool keep = false;
  bool free_up = false;
};
Offer OfferFor(const TeamIndex& index, const std::vector<std::string>& paths);

// Standard emblem names for an item: kept downloaded and all here, kept and
// still coming, fully on this computer, its owner offline. Own items get none.
std::vector<std::string> Emblems(const extclient::Item& item);

}  // namespace fwk::nautilus
