/*
 * Keeps the tree snapshot that item queries are answered from, and builds it again only when its
 * inputs change. The constructor loads the catalog and pins from the local record, and SetCatalog
 * and SetPins change them under mu_. Each reader (Item, Child, Children, AllPinned, AllItems,
 * Lookup) first calls Snapshot. Snapshot compares the held tree with the current catalog pointer,
 * the pins generation and freshly gathered TreeInputs. Building runs inside build_mu_ but outside
 * mu_, so builds happen one at a time, and Catalog, Pins and SetPins are not blocked while a build
 * runs.
 */
#include "daemon/team_tree.h"

#include <algorithm>

#include "daemon/status_board.h"

namespace fwk::daemon {

TeamTree::TeamTree(team::LocalStore& local, index::Index& idx, piece::Cache& cache, StatusBoard& board)
    : local_(local), idx_(idx), cache_(cache), board_(board) {
  // The record is read before mu_ is taken; the lock is held only because catalog_ and pins_ are
  // guarded by it.
  team::Local rec = local_.Get();
  MutexLock lock(mu_);
  catalog_ = rec.catalog;
  pins_.insert(rec.pins.begin(), rec.pins.end());
}

// Gathers what the tree depends on besides the catalog and pins. A share's root is passed on only
// when it is nonempty and the index lists the share's ID, so LocalPath finds nothing for a share
// that is not indexed.
TreeInputs TeamTree::inputs() {
  TreeInputs in;
  const bool host_unreachable = board_.HostOffline();
  std::vector<std::string> indexed = idx_.ShareIDs();
  local_.Read([&](const team::Local& rec) {
    in.me = rec.me.slug;
    // The catalog held says who was online when the host last answered;
    // while the host is out of reach, its own files are too.
    if (rec.role == team::kRoleMember && host_unreachable) in.offline_source = rec.host_addr;
    for (const team::Share& share : rec.shares) {
      if (!share.root.empty() && std::ranges::find(indexed, share.id) != indexed.end()) {
        in.roots.emplace(share.id, share.root);
      }
    }
  });
  return in;
}

// The held tree is reused only when the catalog is the same object, the pins generation matches
// and the inputs compare equal. The catalog is compared by pointer, and SetCatalog installs a new
// object whenever the content changes. Otherwise copies are taken under mu_, and the build runs
// without it.
std::shared_ptr<const Tree> TeamTree::Snapshot() {
  MutexLock build(build_mu_);
  TreeInputs in = inputs();
  std::shared_ptr<const team::Catalog> catalog;
  std::set<std::string> pins;
  uint64_t pins_gen = 0;
  {
    MutexLock lock(mu_);
    if (tree_ && tree_->Catalog() == catalog_ && tree_pins_gen_ == pins_gen_ && tree_->Inputs() == in) return tree_;
    catalog = catalog_;
    pins = pins_;
    pins_gen = pins_gen_;
  }
  // If SetPins runs during this build, pins_gen_ moves past the generation recorded below, so the
  // next call builds again.
  auto t = std::make_shared<const Tree>(std::move(catalog), std::move(in), pins);
  MutexLock lock(mu_);
  tree_ = t;
  tree_pins_gen_ = pins_gen;
  ++builds_;
  return t;
}

uint64_t TeamTree::Revision() {
  // Snapshot runs first, so the count includes a build for the current inputs; two calls with
  // nothing changed in between return the same number.
  Snapshot();
  MutexLock lock(mu_);
  return builds_;
}

Result<bool> TeamTree::AllPinned(std::string_view id) {
  auto t = Snapshot();
  Tree::Node n = t->Find(id);
  if (n == Tree::kNone) return Fail(kNoSuchItem);
  if (!t->IsDir(n)) return t->Item(n).pinned;
  // An empty folder gives false because files is zero. For example, 3 files with 3 pinned gives
  // true.
  const Tree::Figures& f = t->FolderFigures(n);
  return f.files > 0 && f.pinned == f.files;
}

int64_t TeamTree::Cached(const Tree& t, Tree::Node n) {
  const team::FileEntry* f = t.File(n);
  // Folders count as 0. This computer's own files count in full, since their bytes sit in the
  // share root. Any other file asks the piece cache with its owner, share, file and version key.
  if (f == nullptr) return 0;
  if (t.Local(n)) return f->size;
  return cache_.Present(t.Key(n), f->size).bytes;
}

Result<api::Item> TeamTree::Item(std::string_view id) {
  auto t = Snapshot();
  Tree::Node n = t->Find(id);
  if (n == Tree::kNone) return Fail(kNoSuchItem);
  api::Item item = t->Item(n);
  item.cached = Cached(*t, n);
  return item;
}

Result<api::Item> TeamTree::Child(std::string_view parent, std::string_view name) {
  auto t = Snapshot();
  Tree::Node folder = t->Find(parent);
  if (folder == Tree::kNone) return Fail(kNoSuchItem);
  Tree::Node n = t->Child(folder, name);
  if (n == Tree::kNone) return Fail(kNoSuchItem);
  api::Item item = t->Item(n);
  item.cached = Cached(*t, n);
  return item;
}

Result<std::vector<api::Item>> TeamTree::Children(std::string_view id) {
  auto t = Snapshot();
  Tree::Node folder = t->Find(id);
  if (folder == Tree::kNone || !t->IsDir(folder)) return Fail(kNoSuchItem);
  std::vector<api::Item> out;
  out.reserve(t->Children(folder).size());
  for (Tree::Node kid : t->Children(folder)) {
    out.push_back(t->Item(kid));
    out.back().cached = Cached(*t, kid);
  }
  return out;
}

std::vector<api::Item> TeamTree::AllItems() {
  auto t = Snapshot();
  std::vector<api::Item> out;
  // Node 0 is the root, so the loop starts at 1 and one slot fewer is reserved.
  out.reserve(t->Count() - 1);
  for (Tree::Node n = 1; n < t->Count(); ++n) {
    out.push_back(t->Item(n));
    out.back().cached = Cached(*t, n);
  }
  std::ranges::sort(out, {}, &api::Item::id);
  return out;
}

Result<FileAt> TeamTree::Lookup(std::string_view id, std::string_view version) {
  auto t = Snapshot();
  Tree::Node n = t->Find(id);
  if (n == Tree::kNone || t->IsDir(n)) return Fail(kNoSuchItem);
  const team::FileEntry& f = *t->File(n);
  // An empty version accepts whatever version the catalog holds now.
  if (!version.empty() && version != f.version) {
    return Fail(Error(team::kFileChanged, "the file changed; a newer version is available"));
  }
  return FileAt{t->Ref(n), t->Item(n), t->LocalPath(n)};
}

std::shared_ptr<const team::Catalog> TeamTree::Catalog() {
  MutexLock lock(mu_);
  return catalog_;
}

uint64_t TeamTree::AnchorVersion() {
  MutexLock lock(mu_);
  return catalog_ ? catalog_->version : 0;
}

namespace {

// Equal but for when each was fetched.
bool SameCatalog(team::Catalog& fresh, const team::Catalog& held) {
  // The fresh catalog is changed briefly and then restored, so fetched is ignored without copying
  // the whole catalog.
  const Time fetched = fresh.fetched;
  fresh.fetched = held.fetched;
  const bool same = fresh == held;
  fresh.fetched = fetched;
  return same;
}

}  // namespace

void TeamTree::SetCatalog(std::optional<team::Catalog> catalog) {
  // The board gets the fetch time even when the content turns out unchanged; with no catalog it
  // gets a zero Time.
  board_.SetCatalogAt(catalog ? catalog->fetched : Time{});
  std::shared_ptr<const team::Catalog> held = Catalog();
  // Same content, or no catalog before or after, means nothing is written and catalog_ keeps its
  // pointer, so no rebuild follows.
  if (catalog && held && SameCatalog(*catalog, *held)) return;
  if (!catalog && !held) return;
  // One copy, shared with the local record.
  std::shared_ptr<const team::Catalog> next;
  if (catalog) next = std::make_shared<const team::Catalog>(std::move(*catalog));
  {
    MutexLock lock(mu_);
    catalog_ = next;
  }
  (void)local_.Update([&](team::Local& rec) -> Result<void> {
    rec.catalog = std::move(next);
    return {};
  });
}

std::set<std::string> TeamTree::Pins() {
  MutexLock lock(mu_);
  return pins_;
}

std::vector<std::string> TeamTree::SetPins(const std::vector<std::string>& ids, bool pinned) {
  MutexLock lock(mu_);
  // The generation moves even when ids is empty or changes nothing, which forces a rebuild on the
  // next Snapshot.
  ++pins_gen_;
  for (const std::string& id : ids) {
    if (pinned) pins_.insert(id);
    else pins_.erase(id);
  }
  return {pins_.begin(), pins_.end()};
}

}  // namespace fwk::daemon
