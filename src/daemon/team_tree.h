// The team folder as this computer sees it: the catalog held, the pins, and
// the tree built from both (see daemon/tree.h), kept as one snapshot and
// built again only when what it is built from changed: the catalog, the
// pins, this computer's shares, or whether the host is in reach.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "api/records.h"
#include "daemon/tree.h"
#include "index/index.h"
#include "piece/cache.h"
#include "sched/fetcher.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::daemon {

class StatusBoard;

// A file of the team folder as reads need it: where its bytes come from.
struct FileAt {
  sched::FileRef ref;
  api::Item item;
  // Set for this computer's own files.
  std::optional<std::string> local_path;
};

class TeamTree {
 public:
  // Holds the catalog and pins of the local record.
  TeamTree(team::LocalStore& local, index::Index& idx, piece::Cache& cache, StatusBoard& board);

  std::shared_ptr<const Tree> Snapshot() EXCLUDES(mu_, build_mu_);
  // Moves whenever a new snapshot is built.
  uint64_t Revision() EXCLUDES(mu_, build_mu_);
  Result<api::Item> Item(std::string_view id);
  Result<std::vector<api::Item>> Children(std::string_view id);
  // The child of folder `parent` named exactly `name`.
  Result<api::Item> Child(std::string_view parent, std::string_view name);
  // Whether every file at or below `id` is pinned; false with no file.
  Result<bool> AllPinned(std::string_view id);
  // Every item but the root, by identifier.
  std::vector<api::Item> AllItems();
  // The file item `id`; `version`, when given, must still be the file's.
  Result<FileAt> Lookup(std::string_view id, std::string_view version);
  // How much of the file is on this computer.
  int64_t Cached(const Tree& t, Tree::Node n);

  // The catalog held; its version is what clients compare.
  std::shared_ptr<const team::Catalog> Catalog() EXCLUDES(mu_);
  uint64_t AnchorVersion() EXCLUDES(mu_);
  // Holds the catalog; none forgets it. The local record stores it only
  // when it differs from the one held by more than the time it was fetched,
  // which the status shows all the same. The caller notifies.
  void SetCatalog(std::optional<team::Catalog> catalog) EXCLUDES(mu_);

  std::set<std::string> Pins() EXCLUDES(mu_);
  // Pins or unpins the items; every pin after the change, sorted.
  std::vector<std::string> SetPins(const std::vector<std::string>& ids, bool pinned) EXCLUDES(mu_);

 private:
  TreeInputs inputs() EXCLUDES(mu_);

  team::LocalStore& local_;
  index::Index& idx_;
  piece::Cache& cache_;
  StatusBoard& board_;

  // One build at a time; taken before mu_.
  Mutex build_mu_;
  // Guards what the tree is built from and the snapshot. The board and the
  // local record are asked outside it.
  Mutex mu_;
  std::shared_ptr<const team::Catalog> catalog_ GUARDED_BY(mu_);
  std::set<std::string> pins_ GUARDED_BY(mu_);
  // Moves with every change of the pins.
  uint64_t pins_gen_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const Tree> tree_ GUARDED_BY(mu_);
  // The pins' generation the snapshot was built at.
  uint64_t tree_pins_gen_ GUARDED_BY(mu_) = 0;
  uint64_t builds_ GUARDED_BY(mu_) = 0;
};

}  // namespace fwk::daemon
