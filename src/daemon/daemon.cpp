/*
 * Builds the per-process daemon. New fills in config defaults, creates the data directory, and
 * opens the local record and the piece cache before construction. The constructor then wires each
 * service to the ones declared before it, marks pinned files in the cache and refills the pins.
 * Close tears down the context, runtime and cache exactly once.
 */
#include "daemon/daemon.h"

#include "base/files.h"
#include "paths/paths.h"

namespace fwk::daemon {

// Any failure returns before a Daemon exists, so a failed New leaves nothing running.
Result<std::unique_ptr<Daemon>> Daemon::New(Config cfg) {
  if (cfg.data_dir.empty()) return Fail("no data dir");
  if (cfg.relay_url.empty()) cfg.relay_url = DefaultRelayURL();
  if (cfg.hostname.empty()) cfg.hostname = SystemHostname();
  // A capacity of zero means unset and takes the default.
  if (cfg.cache_cap == 0) cfg.cache_cap = kDefaultCacheCap;
  if (cfg.teams_dir.empty()) cfg.teams_dir = paths::DefaultTeamsDir(cfg.data_dir);
  // The directory must exist before local.json and the cache are opened inside it.
  if (auto s = MakeDirs(cfg.data_dir); !s) return Fail(s.error());
  auto local = team::LocalStore::OpenLocal(paths::Join(cfg.data_dir, "local.json"));
  if (!local) return Fail(local.error());
  auto cache = piece::Cache::Open(paths::Join(cfg.data_dir, "cache"), cfg.cache_cap);
  if (!cache) return Fail(cache.error());
  return std::unique_ptr<Daemon>(new Daemon(std::move(cfg), std::move(*local), std::move(*cache)));
}

// Members initialise in the header's declaration order, and each service takes references to
// members declared before it. Moving a field earlier would hand out references to unconstructed
// members.
Daemon::Daemon(Config cfg, std::unique_ptr<team::LocalStore> local, std::shared_ptr<piece::Cache> cache)
    : cfg_(std::move(cfg)),
      local_(std::move(local)),
      idx_(std::make_shared<index::Index>()),
      cache_(std::move(cache)),
      ctx_(Context::Background().WithCancel()),
      runtime_(*local_, ctx_),
      board_(cfg_, *local_, *cache_, runtime_, changed_, ctx_),
      tree_(*local_, *idx_, *cache_, board_),
      reader_(tree_, *cache_, runtime_),
      pins_(*local_, *cache_, tree_, runtime_, changed_, ctx_),
      shares_(cfg_, *local_, *idx_, board_, runtime_, runtime_, changed_, ctx_),
      runner_(Runner::Deps{.cfg = cfg_,
                           .local = *local_,
                           .idx = idx_,
                           .cache = cache_,
                           .ctx = ctx_,
                           .changed = changed_,
                           .runtime = runtime_,
                           .board = board_,
                           .tree = tree_,
                           .pins = pins_,
                           .shares = shares_}),
      membership_(cfg_, *local_, tree_, runtime_, runner_, ctx_),
      setup_(cfg_, *local_, board_, runtime_, runner_, ctx_, [this] { Close(); }) {
  // Before anything can evict: the cache counts what earlier runs left, and
  // pinned files among it must be marked first, whether or not the catalog
  // lists them now.
  cache_->SetPinnedFiles(PinnedFiles(local_->Get().pins));
  pins_.Refill();
}

Daemon::~Daemon() { Close(); }

void Daemon::Start() { setup_.Start(); }

void Daemon::Close() {
  // call_once lets the destructor, an explicit call and setup's callback all call Close safely.
  // The context is cancelled first, before the runtime and cache close.
  std::call_once(closed_, [this] {
    ctx_.Cancel();
    runtime_.Close();
    cache_->Close();
  });
}

}  // namespace fwk::daemon
