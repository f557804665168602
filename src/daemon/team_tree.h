// The team folder as this computer sees it: the catalog held, the pins, and
// the tree built from both (see daemon/tree.h), kept as one snapshot and
// built again only after the change signal moved.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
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
  TeamTree(team::LocalStore& local, index::Index& idx, piece::Cache& cache, StatusBoard& board,
           const ChangeSignal& changed);

  std::shared_ptr<const Tree> Snapshot() EXCLUDES(mu_);
  Result<api::Item> Item(std::string_view id);
  Result<std::vector<api::Item>> Children(std::string_view id);
  // Every item but the root, by identifier.
  std::vector<api::Item> AllItems();
  // The file item `id`; `version`, when given, must still be the file's.
  Result<FileAt> Lookup(std::string_view id, std::string_view version);

  // A copy of the catalog held; the version of it is what clients compare.
  std::optional<team::Catalog> Catalog() EXCLUDES(mu_);
  uint64_t AnchorVersion() EXCLUDES(mu_);
  // Holds and stores the catalog; none forgets it. The caller notifies.
  void SetCatalog(std::optional<team::Catalog> catalog) EXCLUDES(mu_);

  std::set<std::string> Pins() EXCLUDES(mu_);
  // Pins or unpins the items; every pin after the change, sorted.
  std::vector<std::string> SetPins(const std::vector<std::string>& ids, bool pinned) EXCLUDES(mu_);

 private:
  void fillCached(const Tree& t, api::Item& item);

  team::LocalStore& local_;
  index::Index& idx_;
  piece::Cache& cache_;
  StatusBoard& board_;
  const ChangeSignal& changed_;

  // Guards what the tree is built from and the snapshot. Taken alone: the
  // board and the local record are asked outside it.
  Mutex mu_;
  std::optional<team::Catalog> catalog_ GUARDED_BY(mu_);
  std::set<std::string> pins_ GUARDED_BY(mu_);
  std::shared_ptr<const Tree> tree_ GUARDED_BY(mu_);
  // The signal's generation the snapshot was built at.
  uint64_t tree_gen_ GUARDED_BY(mu_) = 0;
};

}  // namespace fwk::daemon
