#include "daemon/daemon.h"

#include "base/files.h"
#include "base/log.h"
#include "control/control.h"
#include "daemon/switching.h"
#include "daemon/tree.h"
#include "mesh/node.h"
#include "net/url.h"
#include "paths/paths.h"
#include "peer/client.h"
#include "peer/host.h"
#include "peer/server.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

constexpr auto kHostPathLimit = std::chrono::seconds(1);
// Time for the answer to reach the client before the server goes.
constexpr auto kRelaunchAfter = std::chrono::milliseconds(300);

}  // namespace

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
      idx_(std::make_shared<index::Index>()),
      cache_(std::move(cache)),
      ctx_(Context::Background().WithCancel()),
      phase_(api::kPhaseSetup) {
  team::Local rec = local_->Get();
  catalog_ = rec.catalog;
  pins_.insert(rec.pins.begin(), rec.pins.end());
  // Before anything can evict: the cache counts what earlier runs left, and
  // pinned files among it must be marked first, whether or not the catalog
  // lists them now.
  cache_->SetPinnedFiles(PinnedFiles(rec.pins));
  refillPins();
}

Daemon::~Daemon() {
  Close();
  std::thread after;
  {
    std::lock_guard lock(mu_);
    after.swap(after_answer_);
  }
  if (after.joinable()) {
    if (after.get_id() == std::this_thread::get_id()) after.detach();
    else after.join();
  }
}

void Daemon::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  std::string role = local_->Get().role;
  if (role == team::kRoleHost) {
    spawn([this] { runHost(nullptr); });
  } else if (role == team::kRoleMember) {
    // Only leaving or a new invite gets past an ended team.
    if (std::string ended = local_->Get().ended; !ended.empty()) return setPhase(api::kPhaseError, Error(endedText(ended)));
    spawn([this] { runMember(""); });
  } else if (role.empty()) {
    std::string code = takePendingJoin(cfg_.data_dir);
    if (code.empty()) return;
    spawn([this, code] {
      if (Result<void> s = JoinTeam(code); !s) {
        Log("join after switch", s.error().Text());
        setPhase(api::kPhaseSetup, s.error());
      }
    });
  }
}

void Daemon::Close() {
  std::call_once(closed_, [this] {
    ctx_.Cancel();
    std::shared_ptr<peer::Server> srv;
    std::shared_ptr<sched::Fetcher> fetch;
    std::shared_ptr<mesh::Node> node;
    std::shared_ptr<control::Control> ctl;
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      srv = srv_;
      fetch = fetch_;
      node = node_;
      ctl = ctl_;
      workers.swap(workers_);
    }
    if (srv) srv->Close();
    if (fetch) fetch->Close();
    if (node) node->Close();
    for (Worker& w : workers) {
      if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
      else w.thread.join();
    }
    if (ctl) ctl->Close();
    cache_->Close();
  });
}

void Daemon::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  // Short-lived threads (publications, refreshes) come and go all day; join
  // the ones that ended so the list stays short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // What the function holds goes with it, before the thread counts as done.
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done]() mutable {
                              std::exchange(fn, nullptr)();
                              done->store(true);
                            }),
                            done});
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

api::Status Daemon::Status() {
  team::Local rec = local_->Get();
  api::Status st;
  st.role = rec.role;
  st.team = rec.team;
  st.me = rec.me;
  st.fingerprint = rec.fingerprint;
  st.server_url = rec.server;
  st.keep_awake = rec.keep_awake;
  st.ended = rec.ended;
  std::shared_ptr<mesh::Network> net;
  std::shared_ptr<peer::Server> srv;
  std::shared_ptr<sched::Fetcher> fetch;
  {
    std::lock_guard lock(mu_);
    st.phase = rec.role.empty() ? std::string(api::kPhaseSetup) : phase_;
    st.error = last_err_;
    st.relay_up = relay_up_;
    st.folder = folder_;
    st.folder_problem = folder_problem_;
    if (catalog_) st.catalog_at = catalog_->fetched;
    st.host_online = rec.role == team::kRoleHost || host_seen_;
    net = net_;
    srv = srv_;
    fetch = fetch_;
  }
  if (net) {
    st.tailnet_ip = net->IPv4();
    if (rec.role == team::kRoleMember && !rec.host_addr.empty()) {
      if (auto split = net::SplitHostPort(rec.host_addr)) {
        st.host_path = net->PathTo(ctx_.WithTimeout(kHostPathLimit), split->first);
      }
    }
  }
  if (srv) st.bytes_served = srv->BytesServed();
  if (fetch) {
    auto stats = fetch->Stats();
    st.bytes_fetched = stats.bytes_fetched;
    st.queued = int(stats.queued);
    st.in_flight = int(stats.in_flight);
  }
  st.cache_bytes = cache_->Usage();
  st.parked = ListParked(cfg_.teams_dir);
  return st;
}

Result<void> Daemon::Switch(const Context& ctx, std::string_view code, std::string_view parked) {
  auto s = RequestSwitch(cfg_.teams_dir, code, parked, [&](std::string_view c) { return CheckInvite(ctx, c); });
  // The switch is applied by the next start.
  if (s && cfg_.restart) afterAnswer([] {});
  return s;
}

void Daemon::afterAnswer(std::function<void()> work) {
  auto answered = Clock::now();
  std::lock_guard lock(mu_);
  if (after_answer_.joinable()) return;
  after_answer_ = std::thread([this, answered, work = std::move(work)] {
    if (cfg_.restart) {
      std::this_thread::sleep_until(answered + kRelaunchAfter);
      // Stopped meanwhile: the process is ending, not starting afresh.
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    work();
    if (cfg_.restart) cfg_.restart();
  });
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

std::shared_ptr<peer::Host> Daemon::hostCatalog() {
  std::lock_guard lock(mu_);
  return host_cat_;
}

std::shared_ptr<peer::Client> Daemon::clientOrNil() {
  std::lock_guard lock(mu_);
  return client_;
}

std::shared_ptr<sched::Fetcher> Daemon::fetcher() {
  std::lock_guard lock(mu_);
  return fetch_;
}

std::optional<team::Catalog> Daemon::Catalog() {
  std::lock_guard lock(mu_);
  return catalog_;
}

uint64_t Daemon::AnchorVersion() {
  std::lock_guard lock(mu_);
  return catalog_ ? catalog_->version : 0;
}

void Daemon::SetTeamFolder(std::string mount_point, std::string problem) {
  {
    std::lock_guard lock(mu_);
    if (folder_ == mount_point && folder_problem_ == problem) return;
    folder_ = std::move(mount_point);
    folder_problem_ = std::move(problem);
  }
  notify();
}

void Daemon::WaitChange(const Context& ctx, Clock::duration timeout) {
  changed_.Wait(changed_.Generation(), ctx, timeout);
}

}  // namespace fwk::daemon
