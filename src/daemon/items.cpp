// The team folder's items as the daemon answers them: the tree built from the
// catalog held, with how much of each file this computer has.
#include <algorithm>

#include "daemon/daemon.h"
#include "daemon/tree.h"
#include "paths/paths.h"

namespace fwk::daemon {

Tree Daemon::tree() {
  std::optional<team::Catalog> catalog;
  std::set<std::string> pins;
  {
    std::lock_guard lock(mu_);
    catalog = catalog_;
    pins = pins_;
  }
  return BuildTree(catalog ? &*catalog : nullptr, local_->Get().me.slug, pins);
}

void Daemon::fillCached(const Tree& t, client::Item& item) {
  if (item.dir) return;
  if (item.local) {
    item.cached = item.size;
    return;
  }
  auto ref = t.files.find(item.id);
  if (ref == t.files.end()) return;
  item.cached = cache_->Present(ref->second.Key(), ref->second.size).bytes;
}

Result<client::Item> Daemon::Item(std::string_view id) {
  Tree t = tree();
  const client::Item* found = t.Find(id);
  if (found == nullptr) return Fail(kNoSuchItem);
  client::Item item = *found;
  fillCached(t, item);
  return item;
}

Result<std::vector<client::Item>> Daemon::Children(std::string_view id) {
  Tree t = tree();
  const client::Item* folder = t.Find(id);
  if (folder == nullptr || !folder->dir) return Fail(kNoSuchItem);
  std::vector<client::Item> out;
  for (const std::string& kid : t.children[std::string(id)]) {
    client::Item item = t.items.at(kid);
    fillCached(t, item);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<client::Item> Daemon::AllItems() {
  Tree t = tree();
  std::vector<client::Item> out;
  out.reserve(t.items.size());
  // The map keeps identifiers in ascending byte order already.
  for (const auto& [id, item] : t.items) {
    if (id == kRootID) continue;
    out.push_back(item);
    fillCached(t, out.back());
  }
  return out;
}

Result<Daemon::FileAt> Daemon::Lookup(std::string_view id, std::string_view version) {
  Tree t = tree();
  auto ref = t.files.find(id);
  const client::Item* item = t.Find(id);
  if (ref == t.files.end() || item == nullptr || item->dir) return Fail(kNoSuchItem);
  if (!version.empty() && version != item->version) return Fail(kVersionChanged);
  return FileAt{ref->second, *item, localPath(*item)};
}

std::optional<std::string> Daemon::localPath(const client::Item& item) {
  if (!item.local) return std::nullopt;
  auto files = idx_->Share(item.share);
  if (!files) return std::nullopt;
  std::string root;
  for (const team::Share& s : local_->Get().shares) {
    if (s.id == item.share) root = s.root;
  }
  if (root.empty()) return std::nullopt;
  for (const team::FileEntry& f : files->files) {
    if (FileItemID(item.share, f.id) == item.id) return paths::Join(root, f.path);
  }
  return std::nullopt;
}

}  // namespace fwk::daemon
