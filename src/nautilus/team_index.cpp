/*
 * Indexes the daemon's working set by path below the mount in a sorted map, so lookups, subtree
 * scans and diffs are map walks. The free functions after it turn items into menu offers and
 * emblem names.
 */
#include "nautilus/team_index.h"

#include <unordered_map>


namespace fwk::nautilus {

using extclient::Item;

// For mount "/m", "/m/a" gives "a", while "/ma" and "/m/" give nothing.
std::optional<std::string> BelowMount(std::string_view mount, std::string_view path) {
  if (path == mount) return std::string();
  if (path.size() > mount.size() + 1 && path.starts_with(mount) && path[mount.size()] == '/') {
    return std::string(path.substr(mount.size() + 1));
  }
  return std::nullopt;
}

TeamIndex::TeamIndex(const std::vector<Item>& items) {
  std::unordered_map<std::string, const Item*> by_id;
  for (const Item& item : items) by_id.emplace(item.id, &item);
  std::unordered_map<std::string, std::optional<std::string>> paths{{"root", std::string()}};
  // An item's path is its parent's and its name; a chain that never reaches
  // the root, or loops, leaves the item out.
  auto path_of = [&](const std::string& start) -> std::optional<std::string> {
    std::vector<const Item*> chain;
    std::string id = start;
    while (!paths.contains(id)) {
      auto it = by_id.find(id);
      // A chain longer than the item count must repeat an id, so this check ends loops. Failed
      // walks are not memoized.
      if (it == by_id.end() || chain.size() > items.size()) return std::nullopt;
      chain.push_back(it->second);
      id = it->second->parent;
    }
    std::optional<std::string> path = paths[id];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Children of the root get their bare name and deeper items get "a/b"; each id on the chain
      // is memoized.
      if (path) path = path->empty() ? (*it)->name : *path + "/" + (*it)->name;
      paths[(*it)->id] = path;
    }
    return path;
  };
  Item root;
  root.id = "root";
  root.dir = true;
  root.online = true;
  // A made-up directory at "", so that the mount itself is found.
  by_path_.emplace("", root);
  for (const Item& item : items) {
    // emplace keeps the first item that resolves to a path; later ones are dropped.
    if (auto path = path_of(item.id)) by_path_.emplace(*path, item);
  }
}

const Item* TeamIndex::Find(const std::string& path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &it->second;
}

std::vector<TeamIndex::Placed> TeamIndex::RemoteFilesAt(const std::string& path) const {
  std::vector<Placed> out;
  auto remote = [&](const auto& entry) {
    if (!entry.second.dir && !entry.second.local.value_or(false)) out.push_back({&entry.first, &entry.second});
  };
  auto at = by_path_.find(path);
  if (at == by_path_.end()) return out;
  remote(*at);
  // Below "a" sorts "a b" before "a/c": scan the whole range of the prefix.
  std::string prefix = path.empty() ? "" : path + "/";
  // Path "" gives prefix "", so every entry is scanned, with the root skipped through at.
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
    if (it != at) remote(*it);
  }
  return out;
}

// Lists the paths here that are missing or unequal there, then the paths that exist only there.
std::vector<std::string> TeamIndex::Changed(const TeamIndex& other) const {
  std::vector<std::string> out;
  for (const auto& [path, item] : by_path_) {
    const Item* there = other.Find(path);
    if (there == nullptr || !(*there == item)) out.push_back(path);
  }
  for (const auto& [path, item] : other.by_path_) {
    if (Find(path) == nullptr) out.push_back(path);
  }
  return out;
}

Offer OfferFor(const TeamIndex& index, const std::vector<std::string>& paths) {
  Offer offer;
  for (const std::string& path : paths) {
    for (const auto& file : index.RemoteFilesAt(path)) {
      bool pinned = file.item->pinned.value_or(false);
      // Directories and local files never count. keep needs one unpinned remote file; free_up
      // needs one that is pinned or holds cached bytes.
      offer.keep = offer.keep || !pinned;
      offer.free_up = offer.free_up || pinned || file.item->cached > 0;
    }
  }
  return offer;
}

std::vector<std::string> Emblems(const Item& item) {
  std::vector<std::string> out;
  if (item.local.value_or(false) || item.id == "root") return out;
  // A zero-size file counts as whole, yet without a pin it gets neither download emblem.
  const bool whole = item.cached >= item.size;
  if (!item.dir && item.pinned.value_or(false)) {
    out.push_back(whole ? "emblem-downloads" : "emblem-synchronizing");
  } else if (!item.dir && item.size > 0 && whole) {
    out.push_back("emblem-default");
  }
  if (item.owner && !item.online) out.push_back("emblem-unreadable");
  return out;
}

}  // namespace fwk::nautilus
