// Sending this computer's shares to the host: in-process on the host, over
// the team network on a member; and the periodic rescan that publishes a
// share again when its folder changed.
#include "base/log.h"
#include "daemon/daemon.h"
#include "peer/client.h"
#include "peer/host.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kPublishLimit = 30s;
constexpr auto kRescanEvery = 10s;

}  // namespace

void Daemon::publishShare(const team::Share& share) {
  if (auto scanned = idx_->Set(share); !scanned) {
    Log("fwk", "share " + share.name + ": " + scanned.error().Text());
    return;
  }
  auto files = idx_->Share(share.id);
  if (!files) return;  // removed meanwhile
  team::PublishedShare published;
  static_cast<team::Share&>(published) = share;
  published.root.clear();  // the folder's path never leaves this computer
  published.files = std::move(files->files);

  team::Local rec = local_->Get();
  std::shared_ptr<peer::Host> endpoints;
  std::shared_ptr<peer::Client> client;
  {
    std::lock_guard lock(mu_);
    endpoints = host_cat_;
    client = client_;
  }
  Result<void> s;
  if (rec.role == team::kRoleHost && endpoints) {
    s = endpoints->Publish(rec.me.slug, rec.host_addr, std::move(published));
  } else if (client) {
    s = client->Publish(ctx_.WithTimeout(kPublishLimit), rec.host_addr, std::move(published));
  } else {
    return;  // published when the team runtime starts
  }
  if (!s) Log("fwk", "publish " + share.name + ": " + s.error().Text());
}

void Daemon::publishAll() {
  for (const team::Share& share : local_->Get().shares) {
    if (ctx_.Done()) return;
    publishShare(share);
  }
}

void Daemon::rescanLoop() {
  while (ctx_.Sleep(kRescanEvery)) {
    for (const team::Share& share : local_->Get().shares) {
      auto changed = idx_->Set(share);
      if (changed && *changed) publishShare(share);
    }
  }
}

}  // namespace fwk::daemon
