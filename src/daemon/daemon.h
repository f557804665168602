// The daemon: one per process. It owns this computer's membership record,
// the phase of its role's start-up, the change signal every client waits on,
// and (as later parts arrive) the running team components.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "client/records.h"
#include "index/index.h"
#include "piece/cache.h"
#include "daemon/config.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::net {
class Listener;
}

namespace fwk::daemon {

class Daemon {
 public:
  // Creates the daemon without starting anything.
  static Result<std::unique_ptr<Daemon>> New(Config cfg);
  ~Daemon();

  // Starts the stored role's runner; once only, and never fails (problems
  // show as the phase).
  void Start();
  // Stops everything, once.
  void Close();
  // Serves the local API until the daemon closes.
  Result<void> ServeAPI(net::Listener listener, const std::string& token);

  client::Status Status();
  std::vector<team::Member> Members();
  std::vector<team::Share> Shares();
  Result<void> SetKeepAwake(bool on);

  // The version of the catalog held, the number clients compare.
  uint64_t AnchorVersion();
  // Returns when the change signal fires, the timeout passes or ctx ends.
  void WaitChange(const Context& ctx, Clock::duration timeout);

  const Config& Cfg() const { return cfg_; }
  // Ends when the daemon closes.
  const Context& Lifetime() const { return ctx_; }

 private:
  Daemon(Config cfg, std::unique_ptr<team::LocalStore> local, std::shared_ptr<piece::Cache> cache);

  void setPhase(std::string_view phase, const std::optional<Error>& err);
  // Wakes every waiter on the change signal.
  void notify();
  // A thread of the daemon's own, joined by Close.
  void spawn(std::function<void()> fn);

  const Config cfg_;
  std::unique_ptr<team::LocalStore> local_;
  index::Index idx_;
  std::shared_ptr<piece::Cache> cache_;
  const Context ctx_;

  std::mutex mu_;
  std::string phase_;     // guarded by mu_
  std::string last_err_;  // guarded by mu_
  std::optional<team::Catalog> catalog_;  // guarded by mu_
  bool started_ = false;                  // guarded by mu_
  std::set<std::string> pins_;            // guarded by mu_
  std::vector<std::jthread> threads_;     // guarded by mu_
  ChangeSignal changed_;

  std::once_flag closed_;
};

}  // namespace fwk::daemon
