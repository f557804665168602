// Pins: files kept whole on this computer, filled in the background at the
// lowest priority and spared from eviction, and freed again; and the list
// of remote files this computer holds or keeps. The pins themselves are
// held by the tree, which shows them.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "api/records.h"
#include "piece/cache.h"
#include "team/store.h"

namespace fwk::daemon {

class Runtime;
class TeamTree;

class Pins {
 public:
  Pins(team::LocalStore& local, piece::Cache& cache, TeamTree& tree, Runtime& runtime, ChangeSignal& changed,
       const Context& ctx);

  // A folder pins or unpins every file below it now.
  Result<void> SetPinned(std::string_view id, bool pinned);
  // Marks pinned remote files in the cache, and fills those whose owners
  // are online once there is a fetch scheduler.
  void Refill();
  // Remote files with bytes on this computer, or pinned; by name.
  std::vector<api::Transfer> Transfers();

 private:
  team::LocalStore& local_;
  piece::Cache& cache_;
  TeamTree& tree_;
  Runtime& runtime_;
  ChangeSignal& changed_;
  const Context& ctx_;
};

}  // namespace fwk::daemon
