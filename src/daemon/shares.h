// This computer's shared folders: the list kept in the local record, the
// index of their files, the rescan that notices changes, and the
// publication of each share to the host's catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "daemon/config.h"
#include "index/index.h"
#include "index/watch.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::daemon {

class Runtime;
class StatusBoard;

// Where published shares go: the host's catalog, in-process on the host and
// over the team network on a member.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Nothing while no team runtime runs: the shares are published when it
  // starts.
  virtual std::optional<Status> Publish(team::PublishedShare share) = 0;
  virtual void Unpublish(std::string_view share_id) = 0;
};

class Shares {
 public:
  Shares(const Config& cfg, team::LocalStore& local, index::Index& idx, StatusBoard& board, Runtime& runtime,
         Publisher& publisher, ChangeSignal& changed, const Context& ctx);

  std::vector<team::Share> List();
  // A folder is shared once: adding it again replaces its grants. The team
  // folder, anything in or around it, and a folder in or around another
  // share are refused.
  Result<team::Share> Add(std::string_view path, std::vector<std::string> grants);
  Result<team::Share> Update(std::string_view id, std::vector<std::string> grants);
  // An unknown ID is not an error.
  Result<void> Remove(std::string_view id);

  // Scans the share and sends its file list; failures are logged.
  void Publish(const team::Share& share);
  void PublishAll();
  // Publishes a share again soon after its folder changed, until the
  // daemon closes.
  void RescanLoop();

 private:
  // Sends the share's file list as the index holds it.
  void publishIndexed(const team::Share& share);

  const Config& cfg_;
  team::LocalStore& local_;
  index::Index& idx_;
  StatusBoard& board_;
  Runtime& runtime_;
  Publisher& publisher_;
  ChangeSignal& changed_;
  const Context& ctx_;
  index::Rescanner rescanner_;
};

}  // namespace fwk::daemon
