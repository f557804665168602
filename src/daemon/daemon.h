// The daemon: one per process. It owns this computer's membership record,
// the phase of its role's start-up, the change signal every client waits on,
// and the running team components: the coordination server on a host, the
// team network, the peer server and client, and the fetch scheduler.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "daemon/config.h"
#include "index/index.h"
#include "mesh/network.h"
#include "piece/cache.h"
#include "sched/fetcher.h"
#include "team/invite.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::net {
class Listener;
}
namespace fwk::control {
class Control;
}
namespace fwk::mesh {
class Node;
}
namespace fwk::peer {
class Server;
class Host;
class Client;
}  // namespace fwk::peer
namespace fwk::relay {
class Client;
}

namespace fwk::daemon {

struct Tree;

// A folder that sharing refuses, so callers can tell the user what to share
// instead.
inline const ErrorId kTeamFolderShare{"the team folder can't be shared"};
inline const ErrorId kOverlappingShare{"a folder in or around a shared folder can't be shared"};
// An invite code that can't be read, or that the team server refused.
inline const ErrorId kInviteInvalid{"this invite isn't valid", ErrorKind::kInvalid, "invite-invalid"};

// What a materialization asks for.
struct MaterializeRequest {
  std::string id;
  std::string version;
  int64_t offset = 0;
  int64_t length = 0;  // zero or less: the whole file
  int64_t alignment = 0;
  std::string dir;  // absolute; made when missing
};

// A part file now owned by the caller, holding [offset, offset+length) at
// those offsets.
struct Materialized {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};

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

  api::Status Status();
  Result<void> SetKeepAwake(bool on);

  // This computer's shared folders.
  std::vector<team::Share> Shares();
  // A folder is shared once: adding it again replaces its grants. The team
  // folder, anything in or around it, and a folder in or around another
  // share are refused.
  Result<team::Share> AddShare(std::string_view path, std::vector<std::string> grants);
  Result<team::Share> UpdateShare(std::string_view id, std::vector<std::string> grants);
  // An unknown ID is not an error.
  Result<void> RemoveShare(std::string_view id);

  // The team folder, from the snapshot of the tree.
  Result<api::Item> Item(std::string_view id);
  Result<std::vector<api::Item>> Children(std::string_view id);
  // Every item but the root, by identifier.
  std::vector<api::Item> AllItems();

  // A file of the team folder as reads need it: where its bytes come from.
  struct FileAt {
    sched::FileRef ref;
    api::Item item;
    // Set for this computer's own files.
    std::optional<std::string> local_path;
  };
  // The file item `id`; `version`, when given, must still be the file's.
  Result<FileAt> Lookup(std::string_view id, std::string_view version);
  // Reads min(buf.size(), size - offset) bytes of the file into `buf`, its
  // own from this disk, others' through the scheduler (or what the cache
  // holds without one); the count read, short only at the end of the file.
  Result<size_t> ReadInto(const Context& ctx, const FileAt& at, int64_t offset, std::span<uint8_t> buf);
  // The same bytes where they lie, for answers that copy less.
  Result<Slices> Locate(const Context& ctx, const FileAt& at, int64_t offset, int64_t length);

  // Nothing is left behind on failure.
  Result<Materialized> Materialize(const Context& ctx, const MaterializeRequest& req);
  // A folder pins or unpins every file below it now.
  Result<void> SetPinned(std::string_view id, bool pinned);
  // Remote files with bytes on this computer, or pinned; by name.
  std::vector<api::Transfer> Transfers();

  // Creating and joining a team; both return once the new role runs or
  // failed to.
  Result<void> CreateTeam(std::string_view team_name, std::string_view your_name);
  Result<void> JoinTeam(std::string_view code);
  Result<api::InviteCheck> CheckInvite(const Context& ctx, std::string_view code);
  // Writes a switch request for the next start; exactly one of the two.
  // With cfg.restart that start follows once the answer is out.
  Result<void> Switch(const Context& ctx, std::string_view code, std::string_view parked);

  // Membership, decided on the host.
  Result<team::Invite> Invite(std::string_view name, Clock::duration lifetime);
  Result<void> EmailInvite(const Context& ctx, std::string_view address, const team::Invite& invite);
  Result<void> RemoveMember(std::string_view slug);
  std::vector<team::Member> Members();
  Result<std::vector<api::Device>> Devices();
  // Closes the daemon and forgets the team on this computer.
  Result<void> Leave();
  // Leave from a request thread, which the API server waits for: the work
  // happens on a thread of its own, and with cfg.restart the program then
  // starts afresh.
  void LeaveAfterAnswer();

  // A copy of the catalog held.
  std::optional<team::Catalog> Catalog();

  // The version of the catalog held, the number clients compare.
  uint64_t AnchorVersion();
  // Returns when the change signal fires, the timeout passes or ctx ends.
  void WaitChange(const Context& ctx, Clock::duration timeout);
  // For waiters that must not miss a change between two waits.
  const ChangeSignal& Changes() const { return changed_; }

  // Where the team folder is mounted, or why it isn't, for the status.
  void SetTeamFolder(std::string mount_point, std::string problem);

  const Config& Cfg() const { return cfg_; }
  // Ends when the daemon closes.
  const Context& Lifetime() const { return ctx_; }

 private:
  Daemon(Config cfg, std::unique_ptr<team::LocalStore> local, std::shared_ptr<piece::Cache> cache);

  void setPhase(std::string_view phase, const std::optional<Error>& err);
  // Runs `work` on a thread of its own once the request's answer is out,
  // then, with cfg.restart, closes the daemon and starts the program
  // afresh. Once per daemon.
  void afterAnswer(std::function<void()> work);
  // Wakes every waiter on the change signal.
  void notify();
  // A thread of the daemon's own, joined by Close; refused once closing.
  void spawn(std::function<void()> fn);

  // Creating and joining.
  Result<std::string> controlURL(const team::Invite& invite);
  static Error joinError(const Error& err);
  void runJoin(std::string key, std::shared_ptr<StartReport> report);

  // The host runner and its loops.
  void runHost(std::shared_ptr<StartReport> report);
  Result<void> hostStartup();
  void runRelay(std::shared_ptr<relay::Client> relay);
  void presenceLoop();
  void hostCatalogLoop();

  // The member runner and what both runners share.
  void runMember(std::string auth_key);
  Result<void> memberUp(const std::string& auth_key);
  void memberLoop();
  Result<void> startPeer(std::shared_ptr<mesh::Network> network);
  void refreshCatalog();
  void setCatalog(team::Catalog catalog);
  // The team is over for this member (team::kEndedRemoved or
  // kEndedDeleted): recorded, and nothing of it offered or shown.
  void endTeam(std::string_view how);
  static const char* endedText(std::string_view how);
  Result<void> learnTeam(const Context& ctx);

  // The running parts, each read under the mutex; empty while the phase
  // that owns it has not started them.
  std::shared_ptr<peer::Host> hostCatalog();
  std::shared_ptr<peer::Client> clientOrNil();
  std::shared_ptr<sched::Fetcher> fetcher();

  // Where the team folder is, as configured and as mounted.
  std::vector<std::string> teamFolders();
  // Sending this computer's shares to the host.
  void publishShare(const team::Share& share);
  void publishAll();
  void rescanLoop();

  // The team folder and its files.
  // The snapshot of the tree, built again when the change signal has moved
  // since it was made.
  std::shared_ptr<const Tree> tree();
  void fillCached(const Tree& t, api::Item& item);
  // Marks pinned remote files in the cache, and fills those whose owners
  // are online once there is a scheduler.
  void refillPins();

  const Config cfg_;
  std::unique_ptr<team::LocalStore> local_;
  std::shared_ptr<team::HostStore> host_;  // guarded by mu_
  const std::shared_ptr<index::Index> idx_;
  std::shared_ptr<piece::Cache> cache_;
  const Context ctx_;

  std::mutex mu_;
  std::string phase_;                       // guarded by mu_
  std::string last_err_;                    // guarded by mu_
  std::shared_ptr<control::Control> ctl_;   // guarded by mu_
  std::shared_ptr<mesh::Node> node_;        // guarded by mu_
  std::shared_ptr<mesh::Network> net_;      // guarded by mu_
  std::shared_ptr<peer::Server> srv_;       // guarded by mu_
  std::shared_ptr<peer::Host> host_cat_;    // guarded by mu_
  std::shared_ptr<peer::Client> client_;    // guarded by mu_
  std::shared_ptr<sched::Fetcher> fetch_;   // guarded by mu_
  bool relay_up_ = false;                   // guarded by mu_
  std::optional<team::Catalog> catalog_;    // guarded by mu_
  bool host_seen_ = false;                  // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  std::set<std::string> pins_;              // guarded by mu_
  std::shared_ptr<const Tree> tree_;        // guarded by mu_
  uint64_t tree_gen_ = 0;                   // guarded by mu_; the signal's generation it was built at
  bool closing_ = false;                    // guarded by mu_
  std::string folder_;                      // guarded by mu_
  std::string folder_problem_;              // guarded by mu_

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;  // guarded by mu_
  std::thread after_answer_;   // guarded by mu_
  ChangeSignal changed_;

  std::once_flag closed_;
};

}  // namespace fwk::daemon
