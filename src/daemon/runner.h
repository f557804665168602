// The role runners: on a host, the team record, the coordination server with
// the public relay in front of it and the host's own place on the team
// network; on a member, the mesh node and the catalog followed by long polls
// to the host. Each builds its role's running parts and publishes them to
// the runtime once, then keeps them current (the relay, presence, the
// catalog) until the daemon closes.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "daemon/config.h"
#include "index/index.h"
#include "piece/cache.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::mesh {
class Network;
}
namespace fwk::relay {
class Client;
}

namespace fwk::daemon {

struct Parts;
class Pins;
class Runtime;
class Shares;
class StatusBoard;
class TeamTree;

// What a runner says once about its start-up: nothing went wrong, or what
// did. Sending never blocks, and only the first value counts.
class StartReport {
 public:
  StartReport() : future_(promise_.get_future()) {}
  void Send(Result<void> s) {
    std::call_once(sent_, [&] { promise_.set_value(std::move(s)); });
  }
  Result<void> Wait() { return future_.get(); }

 private:
  std::promise<Result<void>> promise_;
  std::future<Result<void>> future_;
  std::once_flag sent_;
};

// What the phase says of a team that is over for this member
// (team::kEndedRemoved or kEndedDeleted).
const char* EndedText(std::string_view how);

class Runner {
 public:
  struct Deps {
    const Config& cfg;
    team::LocalStore& local;
    std::shared_ptr<index::Index> idx;
    std::shared_ptr<piece::Cache> cache;
    const Context& ctx;
    ChangeSignal& changed;
    Runtime& runtime;
    StatusBoard& board;
    TeamTree& tree;
    Pins& pins;
    Shares& shares;
  };
  explicit Runner(Deps deps);

  // Runs the host's role until the daemon closes; the report, when given,
  // hears how its start-up went.
  void RunHost(std::shared_ptr<StartReport> report);
  // Runs the member's role, retrying its start-up until it works.
  void RunMember();
  // Joins with the invite's key: a start-up, its report, and then the role.
  void RunJoin(std::string key, std::shared_ptr<StartReport> report);
  // Takes in the catalog afresh from the host.
  void RefreshCatalog();

 private:
  Result<void> hostStartup();
  void runRelay(std::shared_ptr<relay::Client> relay);
  void presenceLoop();
  void hostCatalogLoop();

  Result<void> memberUp(const std::string& auth_key);
  void memberLoop();
  // Adds the peer server, client and fetch scheduler over `parts.net` and
  // publishes the parts, which are then gone. On a failure to listen, the
  // parts are left to the caller; when the daemon closed meanwhile, they
  // are closed.
  Result<void> startPeer(Parts& parts);
  void setCatalog(team::Catalog catalog);
  void endTeam(std::string_view how);
  Result<void> learnTeam(const Context& ctx);

  Deps d_;
};

}  // namespace fwk::daemon
