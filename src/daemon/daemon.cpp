#include "daemon/daemon.h"

#include "base/files.h"
#include "base/log.h"
#include "paths/paths.h"

namespace fwk::daemon {

Result<std::unique_ptr<Daemon>> Daemon::New(Config cfg) {
  if (cfg.data_dir.empty()) return Fail("no data dir");
  if (cfg.relay_url.empty()) cfg.relay_url = DefaultRelayURL();
  if (cfg.hostname.empty()) cfg.hostname = SystemHostname();
  if (cfg.cache_cap == 0) cfg.cache_cap = kDefaultCacheCap;
  if (cfg.teams_dir.empty()) cfg.teams_dir = paths::DefaultTeamsDir(cfg.data_dir);
  if (auto s = MakeDirs(cfg.data_dir); !s) return Fail(s.error());
  auto local = team::LocalStore::OpenLocal(paths::Join(cfg.data_dir, "local.json"));
  if (!local) return Fail(local.error());
  auto cache = piece::Cache::Open(paths::Join(cfg.data_dir, "cache"), cfg.cache_cap);
  if (!cache) return Fail(cache.error());
  return std::unique_ptr<Daemon>(new Daemon(std::move(cfg), std::move(*local), std::move(*cache)));
}

Daemon::Daemon(Config cfg, std::unique_ptr<team::LocalStore> local, std::shared_ptr<piece::Cache> cache)
    : cfg_(std::move(cfg)),
      local_(std::move(local)),
      cache_(std::move(cache)),
      ctx_(Context::Background().WithCancel()),
      phase_(client::kPhaseSetup) {
  team::Local rec = local_->Get();
  catalog_ = rec.catalog;
  pins_.insert(rec.pins.begin(), rec.pins.end());
}

Daemon::~Daemon() { Close(); }

void Daemon::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  std::string role = local_->Get().role;
  if (role == team::kRoleHost || role == team::kRoleMember) {
    // The runners that bring a team up are not part of this build yet; say so
    // rather than pretend to run.
    setPhase(client::kPhaseError, Error("this build of Framewick cannot run a team's " + role + " yet"));
  }
}

void Daemon::Close() {
  std::call_once(closed_, [this] {
    ctx_.Cancel();
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();  // joins
    cache_->Close();
  });
}

void Daemon::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void Daemon::setPhase(std::string_view phase, const std::optional<Error>& err) {
  {
    std::lock_guard lock(mu_);
    phase_ = phase;
    last_err_ = err ? err->Text() : "";
  }
  notify();
}

void Daemon::notify() { changed_.Notify(); }

client::Status Daemon::Status() {
  team::Local rec = local_->Get();
  client::Status st;
  st.role = rec.role;
  st.team = rec.team;
  st.me = rec.me;
  st.fingerprint = rec.fingerprint;
  st.server_url = rec.server;
  st.keep_awake = rec.keep_awake;
  {
    std::lock_guard lock(mu_);
    st.phase = rec.role.empty() ? std::string(client::kPhaseSetup) : phase_;
    st.error = last_err_;
    if (catalog_) st.catalog_at = catalog_->fetched;
  }
  st.host_online = rec.role == team::kRoleHost;
  st.cache_bytes = cache_->Usage();
  return st;
}

std::vector<team::Member> Daemon::Members() {
  std::lock_guard lock(mu_);
  return catalog_ ? catalog_->members : std::vector<team::Member>{};
}

std::vector<team::Share> Daemon::Shares() { return local_->Get().shares; }

Result<void> Daemon::SetKeepAwake(bool on) {
  auto saved = local_->Update([on](team::Local& rec) -> Result<void> {
    rec.keep_awake = on;
    return {};
  });
  notify();
  return saved;
}

uint64_t Daemon::AnchorVersion() {
  std::lock_guard lock(mu_);
  return catalog_ ? catalog_->version : 0;
}

void Daemon::WaitChange(const Context& ctx, Clock::duration timeout) {
  changed_.Wait(changed_.Generation(), ctx, timeout);
}

}  // namespace fwk::daemon
