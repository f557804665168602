// The daemon: one per process. It holds the configuration, this computer's
// local record, the index of its shares, the piece cache and the change
// signal every client waits on, and composes the services that work on
// them; each service guards its own state. Dependencies run one way:
//
//   setup, membership -> runner -> shares, pins, reader -> team tree
//     -> status board -> runtime
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "daemon/config.h"
#include "daemon/membership.h"
#include "daemon/pins.h"
#include "daemon/reader.h"
#include "daemon/runner.h"
#include "daemon/runtime.h"
#include "daemon/setup.h"
#include "daemon/shares.h"
#include "daemon/status_board.h"
#include "daemon/team_tree.h"
#include "index/index.h"
#include "piece/cache.h"
#include "team/store.h"

namespace fwk::daemon {

class Daemon {
 public:
  // Creates the daemon without starting anything.
  static Result<std::unique_ptr<Daemon>> New(Config cfg);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the stored role's runner; once only, and never fails (problems
  // show as the phase).
  void Start();
  // Stops everything, once.
  void Close();

  // Ends when the daemon closes.
  const Context& Lifetime() const { return ctx_; }
  // Fires on every change a client could see.
  ChangeSignal& Changes() { return changed_; }

  StatusBoard& board() { return board_; }
  TeamTree& tree() { return tree_; }
  Reader& reader() { return reader_; }
  Pins& pins() { return pins_; }
  Shares& shares() { return shares_; }
  Membership& membership() { return membership_; }
  Setup& setup() { return setup_; }

 private:
  Daemon(Config cfg, std::unique_ptr<team::LocalStore> local, std::shared_ptr<piece::Cache> cache);

  const Config cfg_;
  const std::unique_ptr<team::LocalStore> local_;
  const std::shared_ptr<index::Index> idx_;
  const std::shared_ptr<piece::Cache> cache_;
  const Context ctx_;
  ChangeSignal changed_;

  Runtime runtime_;
  StatusBoard board_;
  TeamTree tree_;
  Reader reader_;
  Pins pins_;
  Shares shares_;
  Runner runner_;
  Membership membership_;
  Setup setup_;

  std::once_flag closed_;
};

}  // namespace fwk::daemon
