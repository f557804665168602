// The team folder's items as the daemon answers them: the tree built from the
// catalog held, with how much of each file this computer has.
#include <algorithm>

#include "daemon/daemon.h"
#include "daemon/tree.h"
#include "paths/paths.h"

namespace fwk::daemon {

namespace {

// A folder shows when the newest file below it changed, as a file manager
// sorts and shows it; a folder with no file keeps none.
void StampFolders(Tree& t) {
  for (const auto& [id, item] : t.items) {
    if (item.dir) continue;
    for (auto up = t.items.find(item.parent); up != t.items.end() && up->second.mtime < item.mtime;
         up = t.items.find(up->second.parent)) {
      up->second.mtime = item.mtime;
    }
  }
}

}  // namespace

std::shared_ptr<const Tree> Daemon::tree() {
  // Taken before the state it is built from: a change made meanwhile moves
  // the generation past it, and the next call builds again.
  const uint64_t gen = changed_.Generation();
  std::optional<team::Catalog> catalog;
  std::set<std::string> pins;
  bool host_unreachable = false;
  {
    std::lock_guard lock(mu_);
    if (tree_ && tree_gen_ == gen) return tree_;
    catalog = catalog_;
    pins = pins_;
    host_unreachable = phase_ == api::kPhaseHostOffline;
  }
  team::Local rec = local_->Get();
  // The catalog held says who was online when the host last answered; while
  // the host is out of reach, its own files are too.
  if (catalog && rec.role == team::kRoleMember && host_unreachable) {
    for (team::PublishedShare& share : catalog->shares) {
      if (share.source == rec.host_addr) share.owner_online = false;
    }
  }
  auto t = std::make_shared<Tree>(BuildTree(catalog ? &*catalog : nullptr, rec.me.slug, pins));
  StampFolders(*t);
  for (const team::Share& share : rec.shares) {
    auto files = idx_->Share(share.id);
    if (!files || share.root.empty()) continue;
    for (const team::FileEntry& f : files->files) {
      t->local_paths.emplace(FileItemID(share.id, f.id), paths::Join(share.root, f.path));
    }
  }
  std::lock_guard lock(mu_);
  if (!tree_ || tree_gen_ <= gen) {
    tree_ = t;
    tree_gen_ = gen;
  }
  return t;
}

void Daemon::fillCached(const Tree& t, api::Item& item) {
  if (item.dir) return;
  if (item.local) {
    item.cached = item.size;
    return;
  }
  auto ref = t.files.find(item.id);
  if (ref == t.files.end()) return;
  item.cached = cache_->Present(ref->second.Key(), ref->second.size).bytes;
}

Result<api::Item> Daemon::Item(std::string_view id) {
  auto t = tree();
  const api::Item* found = t->Find(id);
  if (found == nullptr) return Fail(kNoSuchItem);
  api::Item item = *found;
  fillCached(*t, item);
  return item;
}

Result<std::vector<api::Item>> Daemon::Children(std::string_view id) {
  auto t = tree();
  const api::Item* folder = t->Find(id);
  if (folder == nullptr || !folder->dir) return Fail(kNoSuchItem);
  std::vector<api::Item> out;
  auto kids = t->children.find(id);
  if (kids == t->children.end()) return out;
  for (const std::string& kid : kids->second) {
    api::Item item = t->items.at(kid);
    fillCached(*t, item);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<api::Item> Daemon::AllItems() {
  auto t = tree();
  std::vector<api::Item> out;
  out.reserve(t->items.size());
  // The map keeps identifiers in ascending byte order already.
  for (const auto& [id, item] : t->items) {
    if (id == kRootID) continue;
    out.push_back(item);
    fillCached(*t, out.back());
  }
  return out;
}

Result<Daemon::FileAt> Daemon::Lookup(std::string_view id, std::string_view version) {
  auto t = tree();
  auto ref = t->files.find(id);
  const api::Item* item = t->Find(id);
  if (ref == t->files.end() || item == nullptr || item->dir) return Fail(kNoSuchItem);
  if (!version.empty() && version != item->version) {
    return Fail(Error(team::kFileChanged, "the file changed; a newer version is available"));
  }
  FileAt at{ref->second, *item, std::nullopt};
  if (auto local = t->local_paths.find(id); item->local && local != t->local_paths.end()) at.local_path = local->second;
  return at;
}

}  // namespace fwk::daemon
