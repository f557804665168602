#include "daemon/team_tree.h"

#include <algorithm>

#include "daemon/status_board.h"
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

TeamTree::TeamTree(team::LocalStore& local, index::Index& idx, piece::Cache& cache, StatusBoard& board,
                   const ChangeSignal& changed)
    : local_(local), idx_(idx), cache_(cache), board_(board), changed_(changed) {
  team::Local rec = local_.Get();
  MutexLock lock(mu_);
  catalog_ = std::move(rec.catalog);
  pins_.insert(rec.pins.begin(), rec.pins.end());
}

std::shared_ptr<const Tree> TeamTree::Snapshot() {
  // Taken before the state it is built from: a change made meanwhile moves
  // the generation past it, and the next call builds again.
  const uint64_t gen = changed_.Generation();
  std::optional<team::Catalog> catalog;
  std::set<std::string> pins;
  {
    MutexLock lock(mu_);
    if (tree_ && tree_gen_ == gen) return tree_;
    catalog = catalog_;
    pins = pins_;
  }
  const bool host_unreachable = board_.HostOffline();
  team::Local rec = local_.Get();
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
    auto files = idx_.Share(share.id);
    if (!files || share.root.empty()) continue;
    for (const team::FileEntry& f : files->files) {
      t->local_paths.emplace(FileItemID(share.id, f.id), paths::Join(share.root, f.path));
    }
  }
  MutexLock lock(mu_);
  if (!tree_ || tree_gen_ <= gen) {
    tree_ = t;
    tree_gen_ = gen;
  }
  return t;
}

void TeamTree::fillCached(const Tree& t, api::Item& item) {
  if (item.dir) return;
  if (item.local) {
    item.cached = item.size;
    return;
  }
  auto ref = t.files.find(item.id);
  if (ref == t.files.end()) return;
  item.cached = cache_.Present(ref->second.Key(), ref->second.size).bytes;
}

Result<api::Item> TeamTree::Item(std::string_view id) {
  auto t = Snapshot();
  const api::Item* found = t->Find(id);
  if (found == nullptr) return Fail(kNoSuchItem);
  api::Item item = *found;
  fillCached(*t, item);
  return item;
}

Result<std::vector<api::Item>> TeamTree::Children(std::string_view id) {
  auto t = Snapshot();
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

std::vector<api::Item> TeamTree::AllItems() {
  auto t = Snapshot();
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

Result<FileAt> TeamTree::Lookup(std::string_view id, std::string_view version) {
  auto t = Snapshot();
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

std::optional<team::Catalog> TeamTree::Catalog() {
  MutexLock lock(mu_);
  return catalog_;
}

uint64_t TeamTree::AnchorVersion() {
  MutexLock lock(mu_);
  return catalog_ ? catalog_->version : 0;
}

void TeamTree::SetCatalog(std::optional<team::Catalog> catalog) {
  {
    MutexLock lock(mu_);
    catalog_ = catalog;
  }
  (void)local_.Update([&](team::Local& rec) -> Result<void> {
    rec.catalog = std::move(catalog);
    return {};
  });
}

std::set<std::string> TeamTree::Pins() {
  MutexLock lock(mu_);
  return pins_;
}

std::vector<std::string> TeamTree::SetPins(const std::vector<std::string>& ids, bool pinned) {
  MutexLock lock(mu_);
  for (const std::string& id : ids) {
    if (pinned) pins_.insert(id);
    else pins_.erase(id);
  }
  return {pins_.begin(), pins_.end()};
}

}  // namespace fwk::daemon
