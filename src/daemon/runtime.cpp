/*
 * Holds the role's parts as one immutable snapshot behind a shared pointer that is swapped under
 * mu_. Readers copy the pointer through Get and use the parts without the lock. Publish installs
 * the snapshot only once. StopServing swaps in a copy without the peer server. Close empties the
 * snapshot for good, stops every part except control, joins the threads and only then stops
 * control. Publishing a share goes to the in-process host catalog when this computer is the host,
 * and otherwise over the client to the stored host address.
 */
#include "daemon/runtime.h"

#include "control/control.h"
#include "mesh/node.h"
#include "peer/client.h"
#include "peer/host.h"
#include "peer/server.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kPublishLimit = 30s;
constexpr auto kUnpublishLimit = 15s;

}  // namespace

void Parts::Close() {
  if (srv) srv->Close();
  if (fetch) fetch->Close();
  if (node) node->Close();
  if (ctl) ctl->Close();
}

Runtime::Runtime(team::LocalStore& local, const Context& ctx) : local_(local), ctx_(ctx) {}

void Runtime::Spawn(std::move_only_function<void()> fn) { (void)threads_.Spawn(std::move(fn)); }

std::shared_ptr<const Parts> Runtime::Get() {
  MutexLock lock(mu_);
  return parts_;
}

bool Runtime::Publish(Parts parts) {
  {
    MutexLock lock(mu_);
    if (!closed_ && !parts_) {
      parts_ = std::make_shared<const Parts>(std::move(parts));
      return true;
    }
  }
  // Refused parts are closed outside the lock, so nothing they do on close can contend for mu_.
  parts.Close();
  return false;
}

void Runtime::StopServing() {
  std::shared_ptr<peer::Server> srv;
  {
    MutexLock lock(mu_);
    if (!parts_ || !parts_->srv) return;
    // The snapshot is const and readers may still hold it, so a copy without the server replaces
    // it. The server is closed only after the lock is released.
    auto without = std::make_shared<Parts>(*parts_);
    srv.swap(without->srv);
    parts_ = std::move(without);
  }
  srv->Close();
}

void Runtime::Close() {
  std::shared_ptr<const Parts> parts;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Leaving parts_ null makes every later Get return null, and closed_ stops any later Publish
    // from installing parts.
    parts.swap(parts_);
  }
  std::shared_ptr<control::Control> ctl;
  if (parts) {
    // Control is moved out of the copy, so rest.Close() stops every other part but not control.
    Parts rest = *parts;
    ctl.swap(rest.ctl);
    rest.Close();
  }
  threads_.JoinAll();
  // Last: the threads just joined may have been asking it.
  if (ctl) ctl->Close();
}

std::optional<Status> Runtime::Publish(team::PublishedShare share) {
  team::Local rec = local_.Get();
  std::shared_ptr<const Parts> parts = Get();
  if (!parts) return std::nullopt;
  if (rec.role == team::kRoleHost && parts->host_cat) {
    return parts->host_cat->Publish(rec.me.slug, rec.host_addr, std::move(share));
  }
  // Without parts, or with neither a host catalog nor a client, the result is nullopt, which
  // callers treat as nothing running yet.
  if (parts->client) return parts->client->Publish(ctx_.WithTimeout(kPublishLimit), rec.host_addr, std::move(share));
  return std::nullopt;
}

void Runtime::Unpublish(std::string_view share_id) {
  team::Local rec = local_.Get();
  std::shared_ptr<const Parts> parts = Get();
  if (!parts) return;
  // Best effort: this computer's peer server refuses the share already.
  if (rec.role == team::kRoleHost && parts->host_cat) (void)parts->host_cat->Unpublish(rec.me.slug, share_id);
  else if (parts->client) (void)parts->client->Unpublish(ctx_.WithTimeout(kUnpublishLimit), rec.host_addr, share_id);
}

}  // namespace fwk::daemon
