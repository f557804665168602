// The member runner: the mesh node through the key-pinning shim, the peer
// services (shared with the host), and the catalog followed by long polls
// to the host. Also how any catalog is taken in.
#include <algorithm>

#include "base/log.h"
#include "daemon/daemon.h"
#include "mesh/node.h"
#include "net/url.h"
#include "paths/paths.h"
#include "peer/client.h"
#include "peer/host.h"
#include "peer/server.h"
#include "peer/wire.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryStep = 5s;
constexpr auto kRetryMax = 60s;
constexpr auto kCatalogLimit = 35s;
constexpr auto kRetryCatalog = 5s;
constexpr auto kRefreshLimit = 10s;
constexpr auto kTeamInfoLimit = 5s;
constexpr auto kLearnRetry = 2s;
constexpr int kFetchWorkers = 8;
// A sequential reader's window grows up to this: with 8 MiB a member reading
// a clip through the team network idled between requests (about 30 % slower
// in the team-read benchmark); seeks still start from the smallest window.
constexpr int64_t kReadaheadBytes = int64_t(64) << 20;

const char* const kHostUnreachable = "can't reach the team's host computer";
const char* const kRemovedFromTeam = "This computer was removed from the team. Ask the host for a new invite.";
const char* const kTeamDeleted = "The host deleted this team.";

}  // namespace

void Daemon::runMember(std::string auth_key) {
  for (int attempt = 1;; ++attempt) {
    Result<void> up = memberUp(auth_key);
    if (up) {
      memberLoop();
      return;
    }
    if (ctx_.Done()) return;
    // Asking again cannot help: only a new invite brings it back.
    if (up.error().Is(mesh::ErrRemoved)) return endTeam(team::kEndedRemoved);
    bool offline = up.error().Is(mesh::ErrHostOffline);
    setPhase(offline ? api::kPhaseHostOffline : api::kPhaseError, up.error());
    if (!ctx_.Sleep(std::min<Clock::duration>(kRetryStep * attempt, kRetryMax))) return;
  }
}

Result<void> Daemon::memberUp(const std::string& auth_key) {
  setPhase(api::kPhaseStarting, std::nullopt);
  team::Local rec = local_->Get();
  std::shared_ptr<mesh::Network> net = cfg_.network;
  std::shared_ptr<mesh::Node> node;
  if (!net) {
    auto up = mesh::Up(ctx_, mesh::UpOptions{.state_dir = paths::Join(cfg_.data_dir, "node"),
                                              .hostname = cfg_.hostname,
                                              .control_url = rec.server,
                                              .direct = false,
                                              .fingerprint = rec.fingerprint,
                                              .pinned_key = rec.pinned_key,
                                              .auth_key = auth_key,
                                              .verbose = cfg_.verbose,
                                              .http = cfg_.http});
    if (!up) return Fail(up.error());
    node = *up;
    if (rec.pinned_key.empty()) {
      (void)local_->Update([&](team::Local& r) -> Result<void> {
        r.pinned_key = node->PinnedKey();
        return {};
      });
    }
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      if (!closing) node_ = node;
    }
    if (closing) {
      node->Close();
      return Fail(kCanceled);
    }
    net = node;
  }
  if (Result<void> s = startPeer(net); !s) {
    // The next attempt brings up a node of its own.
    if (node) {
      {
        std::lock_guard lock(mu_);
        if (node_ == node) node_.reset();
      }
      node->Close();
    }
    return s;
  }
  setPhase(api::kPhaseRunning, std::nullopt);
  return {};
}

Result<void> Daemon::startPeer(std::shared_ptr<mesh::Network> net) {
  auto listener = net->Listen(":" + std::to_string(peer::kPort));
  if (!listener) return Fail(Wrap("listen on tailnet", listener.error()));
  auto srv = std::make_shared<peer::Server>(peer::ServerOptions{
      .net = net, .index = idx_, .host = hostCatalog(), .delay = cfg_.serve_delay});
  auto client = peer::NewClient(net);
  sched::Options options;
  options.workers = kFetchWorkers;
  options.readahead_bytes = kReadaheadBytes;
  options.is_offline = [](const Error& err) { return err.Is(sched::kOffline); };
  options.on_changed = [this](const sched::FileRef&, const Error&) { spawn([this] { refreshCatalog(); }); };
  auto fetch = sched::Fetcher::New(client, cache_, std::move(options));

  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    if (!closing) {
      net_ = net;
      srv_ = srv;
      client_ = client;
      fetch_ = fetch;
    }
  }
  if (closing) {
    (*listener)->Close();
    srv->Close();
    fetch->Close();
    return Fail(kCanceled);
  }

  // Cache pin flags live in memory only: the connection restores them.
  spawn([this] { refillPins(); });

  std::shared_ptr<mesh::MeshListener> shared_listener = std::move(*listener);
  spawn([this, srv, shared_listener] {
    net::Handler handler = cfg_.verbose ? peer::LogRequests(srv->Handler()) : net::Handler{};
    Result<void> s = srv->Serve(*shared_listener, std::move(handler));
    if (!s && !s.error().Is(peer::kServerClosed) && !ctx_.Done()) Log("peer server", s.error().Text());
    shared_listener->Close();
  });
  return {};
}

void Daemon::memberLoop() {
  if (local_->Get().host_addr.empty()) {
    setPhase(api::kPhaseHostOffline, Error(kHostUnreachable));
    if (!learnTeam(ctx_)) return;
    setPhase(api::kPhaseRunning, std::nullopt);
  }
  spawn([this] { rescanLoop(); });
  spawn([this] { publishAll(); });

  while (!ctx_.Done()) {
    uint64_t last = 0;
    for (;;) {
      std::shared_ptr<peer::Client> client = clientOrNil();
      if (!client) break;
      std::string host = local_->Get().host_addr;
      auto catalog = client->Catalog(ctx_.WithTimeout(kCatalogLimit), host, last, last != 0);
      if (!catalog) break;
      if (catalog->deleted) return endTeam(team::kEndedDeleted);
      bool seen_before = false;
      {
        std::lock_guard lock(mu_);
        seen_before = host_seen_;
        host_seen_ = true;
        if (phase_ == api::kPhaseHostOffline) {
          phase_ = api::kPhaseRunning;
          last_err_.clear();
        }
      }
      // After an outage the host may have lost track of this computer's shares.
      if (!seen_before) spawn([this] { publishAll(); });
      last = catalog->version;
      setCatalog(std::move(*catalog));
    }
    if (ctx_.Done()) return;
    bool seen_before = false;
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      seen_before = host_seen_;
      host_seen_ = false;
      // The server deleting this device cuts the long poll short too.
      removed = node_ && node_->Removed();
      if (!removed) {
        phase_ = api::kPhaseHostOffline;
        last_err_ = kHostUnreachable;
      }
    }
    if (removed) return endTeam(team::kEndedRemoved);
    if (seen_before) notify();
    if (!ctx_.Sleep(kRetryCatalog)) return;
  }
}

void Daemon::endTeam(std::string_view how) {
  // Nothing of the team is offered or shown any more: the peer server stops
  // and the catalog goes; the shares stay listed for a rejoin.
  (void)local_->Update([&](team::Local& rec) -> Result<void> {
    rec.ended = how;
    rec.catalog.reset();
    return {};
  });
  std::shared_ptr<peer::Server> srv;
  {
    std::lock_guard lock(mu_);
    catalog_.reset();
    srv.swap(srv_);
  }
  if (srv) srv->Close();
  setPhase(api::kPhaseError, Error(endedText(how)));
}

const char* Daemon::endedText(std::string_view how) {
  return how == team::kEndedDeleted ? kTeamDeleted : kRemovedFromTeam;
}

void Daemon::setCatalog(team::Catalog catalog) {
  std::shared_ptr<sched::Fetcher> fetch;
  {
    std::lock_guard lock(mu_);
    catalog_ = catalog;
    fetch = fetch_;
  }
  if (fetch) {
    // Pieces from an owner that came back are fetched again at once.
    for (const auto& share : catalog.shares) {
      if (share.owner_online) fetch->MarkSourceUp(share.source);
    }
  }
  (void)local_->Update([&](team::Local& rec) -> Result<void> {
    rec.catalog = std::move(catalog);
    return {};
  });
  // Owners may be back, and pinned files may have new versions.
  spawn([this] { refillPins(); });
  notify();
}

void Daemon::refreshCatalog() {
  team::Local rec = local_->Get();
  std::shared_ptr<peer::Host> endpoints = hostCatalog();
  std::shared_ptr<peer::Client> client = clientOrNil();
  if (rec.role == team::kRoleHost && endpoints) {
    setCatalog(endpoints->Catalog(ctx_, rec.me.slug));
    return;
  }
  if (client && !rec.host_addr.empty()) {
    if (auto catalog = client->Catalog(ctx_.WithTimeout(kRefreshLimit), rec.host_addr, 0, false)) {
      setCatalog(std::move(*catalog));
    }
  }
}

Result<void> Daemon::learnTeam(const Context& ctx) {
  std::shared_ptr<mesh::Network> net;
  std::shared_ptr<peer::Client> client;
  {
    std::lock_guard lock(mu_);
    net = net_;
    client = client_;
  }
  if (!net || !client) return Fail("this device isn't on the team network yet");
  for (;;) {
    std::vector<std::string> peers = net->PeerIPs(ctx);
    if (!peers.empty()) {
      // The host's node is the first device the team network ever had.
      std::string host = peer::PeerAddress(peers.front());
      auto info = client->TeamInfo(ctx.WithTimeout(kTeamInfoLimit), host);
      if (info) {
        Result<void> saved = local_->Update([&](team::Local& rec) -> Result<void> {
          rec.host_addr = host;
          rec.team = info->team;
          rec.me = info->me;
          return {};
        });
        notify();
        return saved;
      }
      if (info.error().Is(peer::kNotHost)) {
        return Fail("the oldest device on this team (" + peers.front() + ") isn't its host");
      }
    }
    if (!ctx.Sleep(kLearnRetry)) return Fail("couldn't reach the team's host computer");
  }
}

}  // namespace fwk::daemon
