// What the daemon tells about itself: the phase of its role's start-up and
// the last error, whether the relay and the host answer, where the team
// folder is mounted; and the status every client polls, which gathers
// those with the running parts' figures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "api/records.h"
#include "daemon/config.h"
#include "piece/cache.h"
#include "team/store.h"

namespace fwk::daemon {

class Runtime;

class StatusBoard {
 public:
  StatusBoard(const Config& cfg, team::LocalStore& local, piece::Cache& cache, Runtime& runtime,
              ChangeSignal& changed, const Context& ctx);

  api::Status Status() EXCLUDES(mu_);
  Result<void> SetKeepAwake(bool on);

  void SetPhase(std::string_view phase, const std::optional<Error>& err) EXCLUDES(mu_);
  // The phase says the team's host is out of reach.
  bool HostOffline() EXCLUDES(mu_);
  void SetRelayUp(bool up) EXCLUDES(mu_);
  // The host answered; a host-offline phase turns back to running. Whether
  // it had answered before.
  bool SawHost() EXCLUDES(mu_);
  // The host stopped answering, for the reason `why`.
  void LostHost(std::string_view why) EXCLUDES(mu_);

  // When the catalog held was last fetched, kept here rather than stored:
  // a refresh that brings nothing new writes nothing.
  void SetCatalogAt(Time fetched) EXCLUDES(mu_);

  // Where the team folder is mounted, or why it isn't.
  void SetTeamFolder(std::string mount_point, std::string problem) EXCLUDES(mu_);
  // The team folder as configured and as mounted.
  std::vector<std::string> TeamFolders() EXCLUDES(mu_);

 private:
  const Config& cfg_;
  team::LocalStore& local_;
  piece::Cache& cache_;
  Runtime& runtime_;
  ChangeSignal& changed_;
  const Context& ctx_;

  // Guards the fields below; taken alone, never while asking a running part.
  Mutex mu_;
  std::string phase_ GUARDED_BY(mu_);
  std::string last_err_ GUARDED_BY(mu_);
  bool relay_up_ GUARDED_BY(mu_) = false;
  bool host_seen_ GUARDED_BY(mu_) = false;
  std::string folder_ GUARDED_BY(mu_);
  std::string folder_problem_ GUARDED_BY(mu_);
  std::optional<Time> catalog_at_ GUARDED_BY(mu_);
};

}  // namespace fwk::daemon
