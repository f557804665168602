/*
 * Keeps what the daemon reports about itself and builds the status that clients poll. The phase,
 * last error, relay and host flags, mount and catalog time live under mu_. Status reads the local
 * record first, then these fields under mu_, then asks the running parts with no lock held, as the
 * header's rule requires. Setters notify changed_ unevenly. SetPhase and SetKeepAwake always do.
 * SetRelayUp and SetTeamFolder do so only when a value changes. LostHost notifies only if the host
 * had been seen. SawHost and SetCatalogAt never notify.
 */
#include "daemon/status_board.h"

#include "daemon/runtime.h"
#include "daemon/switching.h"
#include "mesh/network.h"
#include "net/url.h"
#include "peer/server.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

constexpr auto kHostPathLimit = std::chrono::seconds(1);

}  // namespace

StatusBoard::StatusBoard(const Config& cfg, team::LocalStore& local, piece::Cache& cache, Runtime& runtime,
                         ChangeSignal& changed, const Context& ctx)
    : cfg_(cfg), local_(local), cache_(cache), runtime_(runtime), changed_(changed), ctx_(ctx),
      phase_(api::kPhaseSetup) {}

api::Status StatusBoard::Status() {
  api::Status st;
  struct {
    std::string role;
    std::string host_addr;
  } rec;
  // Only what the status shows: the record holds the whole catalog.
  local_.Read([&](const team::Local& r) {
    // Role and host address are copied out for use after Read returns.
    rec = {r.role, r.host_addr};
    st.role = r.role;
    st.team = r.team;
    st.me = r.me;
    st.fingerprint = r.fingerprint;
    st.server_url = r.server;
    st.keep_awake = r.keep_awake;
    st.ended = r.ended;
    if (r.catalog) st.catalog_at = r.catalog->fetched;
  });
  {
    MutexLock lock(mu_);
    // The time held in memory replaces the record's, since a refresh with nothing new leaves the
    // record untouched.
    if (catalog_at_) st.catalog_at = *catalog_at_;
    // With no role the phase is always setup, whatever phase_ holds.
    st.phase = rec.role.empty() ? std::string(api::kPhaseSetup) : phase_;
    st.error = last_err_;
    st.relay_up = relay_up_;
    st.folder = folder_;
    st.folder_problem = folder_problem_;
    // A host always counts its own host as online.
    st.host_online = rec.role == team::kRoleHost || host_seen_;
  }
  if (std::shared_ptr<const Parts> parts = runtime_.Get()) {
    if (parts->net) {
      st.tailnet_ip = parts->net->IPv4();
      if (rec.role == team::kRoleMember && !rec.host_addr.empty()) {
        // Only the host part of "host:port" goes to PathTo. The one-second limit caps how long a
        // status poll waits on the network.
        if (auto split = net::SplitHostPort(rec.host_addr)) {
          st.host_path = parts->net->PathTo(ctx_.WithTimeout(kHostPathLimit), split->first);
        }
      }
    }
    if (parts->srv) st.bytes_served = parts->srv->BytesServed();
    if (parts->fetch) {
      auto stats = parts->fetch->Stats();
      st.bytes_fetched = stats.bytes_fetched;
      st.queued = int(stats.queued);
      st.in_flight = int(stats.in_flight);
    }
  }
  st.cache_bytes = cache_.Usage();
  st.parked = ListParked(cfg_.teams_dir);
  return st;
}

Result<void> StatusBoard::SetKeepAwake(bool on) {
  auto saved = local_.Update([on](team::Local& rec) -> Result<void> {
    rec.keep_awake = on;
    return {};
  });
  // Listeners are notified even when saving failed.
  changed_.Notify();
  return saved;
}

void StatusBoard::SetPhase(std::string_view phase, const std::optional<Error>& err) {
  {
    MutexLock lock(mu_);
    phase_ = phase;
    last_err_ = err ? err->Text() : "";
  }
  changed_.Notify();
}

bool StatusBoard::HostOffline() {
  MutexLock lock(mu_);
  return phase_ == api::kPhaseHostOffline;
}

void StatusBoard::SetRelayUp(bool up) {
  {
    MutexLock lock(mu_);
    if (relay_up_ == up) return;
    relay_up_ = up;
  }
  changed_.Notify();
}

// Returns the earlier flag without notifying. A host-offline phase becomes running and its error
// is cleared.
bool StatusBoard::SawHost() {
  MutexLock lock(mu_);
  const bool before = host_seen_;
  host_seen_ = true;
  if (phase_ == api::kPhaseHostOffline) {
    phase_ = api::kPhaseRunning;
    last_err_.clear();
  }
  return before;
}

void StatusBoard::LostHost(std::string_view why) {
  bool before = false;
  {
    MutexLock lock(mu_);
    before = host_seen_;
    host_seen_ = false;
    // The phase turns to host-offline even if the host was never seen, but listeners hear of it
    // only if it had been.
    phase_ = api::kPhaseHostOffline;
    last_err_ = why;
  }
  if (before) changed_.Notify();
}

void StatusBoard::SetCatalogAt(Time fetched) {
  MutexLock lock(mu_);
  catalog_at_ = fetched;
}

void StatusBoard::SetTeamFolder(std::string mount_point, std::string problem) {
  {
    MutexLock lock(mu_);
    if (folder_ == mount_point && folder_problem_ == problem) return;
    folder_ = std::move(mount_point);
    folder_problem_ = std::move(problem);
  }
  changed_.Notify();
}

std::vector<std::string> StatusBoard::TeamFolders() {
  // The configured folder comes first, then the mount if it differs. With neither, the list is
  // empty, and Shares::Add then checks against no folder.
  std::vector<std::string> out;
  if (!cfg_.team_folder.empty()) out.push_back(cfg_.team_folder);
  MutexLock lock(mu_);
  if (!folder_.empty() && folder_ != cfg_.team_folder) out.push_back(folder_);
  return out;
}

}  // namespace fwk::daemon
