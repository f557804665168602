// The running parts of this computer's role and the threads that run them.
// A runner builds every part its role needs and publishes them once, as a
// whole: until then, and after Close, there are none, so a caller holding
// parts never has to ask whether the daemon is closing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "daemon/shares.h"
#include "team/store.h"

namespace fwk::control {
class Control;
}
namespace fwk::mesh {
class Network;
class Node;
}  // namespace fwk::mesh
namespace fwk::peer {
class Server;
class Host;
class Client;
}  // namespace fwk::peer
namespace fwk::sched {
class Fetcher;
}

namespace fwk::daemon {

// What a role runs. A member has no host store, host catalog nor control;
// a daemon given a network of its own has no node.
struct Parts {
  std::shared_ptr<team::HostStore> host_store;
  std::shared_ptr<control::Control> ctl;
  std::shared_ptr<mesh::Node> node;
  std::shared_ptr<mesh::Network> net;
  std::shared_ptr<peer::Host> host_cat;
  std::shared_ptr<peer::Server> srv;
  std::shared_ptr<peer::Client> client;
  std::shared_ptr<sched::Fetcher> fetch;

  // Stops every part that is set.
  void Close();
};

class Runtime : public Publisher {
 public:
  Runtime(team::LocalStore& local, const Context& ctx);

  // Runs fn on a thread of the daemon's; refused (fn never runs) once the
  // runtime closes.
  void Spawn(std::move_only_function<void()> fn);

  // The published parts; null before a runner published them and after
  // Close.
  std::shared_ptr<const Parts> Get() EXCLUDES(mu_);
  // Publishes the parts once; false (and the parts are closed) when the
  // runtime is closing or has parts already.
  bool Publish(Parts parts) EXCLUDES(mu_);
  // The team is over: the peer server stops, so nothing is offered any more.
  void StopServing() EXCLUDES(mu_);
  // Stops the parts and joins every thread; those that are waiting end with
  // the daemon's context, which the caller cancels first. Once.
  void Close() EXCLUDES(mu_);

  std::optional<Status> Publish(team::PublishedShare share) override;
  void Unpublish(std::string_view share_id) override;

 private:
  team::LocalStore& local_;
  const Context& ctx_;
  ThreadGroup threads_;

  // Guards the published parts; taken alone.
  Mutex mu_;
  std::shared_ptr<const Parts> parts_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fwk::daemon
