// The member runner: the mesh node through the key-pinning shim, the peer
// services (shared with the host), and the catalog followed by long polls
// to the host. Also how any catalog is taken in.
#include <algorithm>

#include "base/log.h"
#include "base/memory.h"
#include "daemon/pins.h"
#include "daemon/runner.h"
#include "daemon/runtime.h"
#include "daemon/shares.h"
#include "daemon/status_board.h"
#include "daemon/team_tree.h"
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
constexpr auto kLearnLimit = 30s;
constexpr int kFetchWorkers = 8;
// A sequential reader's window grows up to this: with 8 MiB a member reading
// a clip through the team network idled between requests (about 30 % slower
// in the team-read benchmark); seeks still start from the smallest window.
constexpr int64_t kReadaheadBytes = int64_t(64) << 20;

const char* const kHostUnreachable = "can't reach the team's host computer";
const char* const kRemovedFromTeam = "This computer was removed from the team. Ask the host for a new invite.";
const char* const kTeamDeleted = "The host deleted this team.";

}  // namespace

const char* EndedText(std::string_view how) {
  return how == team::kEndedDeleted ? kTeamDeleted : kRemovedFromTeam;
}

Runner::Runner(Deps deps) : d_(deps) {}

void Runner::RunMember() {
  for (int attempt = 1;; ++attempt) {
    Result<void> up = memberUp("");
    if (up) {
      memberLoop();
      return;
    }
    if (d_.ctx.Done()) return;
    // Asking again cannot help: only a new invite brings it back.
    if (up.error().Is(mesh::ErrRemoved)) return endTeam(team::kEndedRemoved);
    bool offline = up.error().Is(mesh::ErrHostOffline);
    d_.board.SetPhase(offline ? api::kPhaseHostOffline : api::kPhaseError, up.error());
    if (!d_.ctx.Sleep(std::min<Clock::duration>(kRetryStep * attempt, kRetryMax))) return;
  }
}

void Runner::RunJoin(std::string key, std::shared_ptr<StartReport> report) {
  Result<void> up = memberUp(key);
  if (up) {
    if (auto learned = learnTeam(d_.ctx.WithTimeout(kLearnLimit)); !learned) {
      Log("fwk", "joined, but " + learned.error().Text());
    }
  }
  report->Send(up);
  if (up) memberLoop();
}

Result<void> Runner::memberUp(const std::string& auth_key) {
  d_.board.SetPhase(api::kPhaseStarting, std::nullopt);
  team::Local rec = d_.local.Get();
  const Config& cfg = d_.cfg;
  Parts parts;
  parts.net = cfg.network;
  if (!parts.net) {
    auto up = mesh::Up(d_.ctx, mesh::UpOptions{.state_dir = paths::Join(cfg.data_dir, "node"),
                                                .hostname = cfg.hostname,
                                                .control_url = rec.server,
                                                .direct = false,
                                                .fingerprint = rec.fingerprint,
                                                .pinned_key = rec.pinned_key,
                                                .auth_key = auth_key,
                                                .verbose = cfg.verbose,
                                                .http = cfg.http});
    if (!up) return Fail(up.error());
    parts.node = *up;
    parts.net = *up;
    if (rec.pinned_key.empty()) {
      (void)d_.local.Update([&](team::Local& r) -> Result<void> {
        r.pinned_key = parts.node->PinnedKey();
        return {};
      });
    }
  }
  if (Result<void> s = startPeer(parts); !s) {
    // The next attempt brings up a node of its own.
    parts.Close();
    return s;
  }
  d_.board.SetPhase(api::kPhaseRunning, std::nullopt);
  return {};
}

Result<void> Runner::startPeer(Parts& parts) {
  auto listener = parts.net->Listen(":" + std::to_string(peer::kPort));
  if (!listener) return Fail(Wrap("listen on tailnet", listener.error()));
  auto srv = std::make_shared<peer::Server>(peer::ServerOptions{
      .net = parts.net, .index = d_.idx, .host = parts.host_cat, .delay = d_.cfg.serve_delay});
  sched::Options options;
  options.workers = kFetchWorkers;
  options.readahead_bytes = kReadaheadBytes;
  options.is_offline = [](const Error& err) { return err.Is(sched::kOffline); };
  options.on_changed = [this](const sched::FileRef&, const Error&) {
    d_.runtime.Spawn([this] { RefreshCatalog(); });
  };
  parts.srv = srv;
  parts.client = peer::NewClient(parts.net);
  parts.fetch = sched::Fetcher::New(parts.client, d_.cache, std::move(options));

  if (!d_.runtime.Publish(std::move(parts))) {
    (*listener)->Close();
    return Fail(kCanceled);
  }

  // Cache pin flags live in memory only: the connection restores them.
  d_.runtime.Spawn([this] { d_.pins.Refill(); });

  std::shared_ptr<mesh::MeshListener> shared_listener = std::move(*listener);
  d_.runtime.Spawn([this, srv, shared_listener] {
    net::Handler handler = d_.cfg.verbose ? peer::LogRequests(srv->Handler()) : net::Handler{};
    Result<void> s = srv->Serve(*shared_listener, std::move(handler));
    if (!s && !s.error().Is(peer::kServerClosed) && !d_.ctx.Done()) Log("peer server", s.error().Text());
    shared_listener->Close();
  });
  return {};
}

void Runner::memberLoop() {
  const Context& ctx = d_.ctx;
  if (d_.local.Get().host_addr.empty()) {
    d_.board.SetPhase(api::kPhaseHostOffline, Error(kHostUnreachable));
    if (!learnTeam(ctx)) return;
    d_.board.SetPhase(api::kPhaseRunning, std::nullopt);
  }
  d_.runtime.Spawn([this] { d_.shares.RescanLoop(); });
  d_.runtime.Spawn([this] { d_.shares.PublishAll(); });

  while (!ctx.Done()) {
    uint64_t last = 0;
    for (;;) {
      std::shared_ptr<const Parts> parts = d_.runtime.Get();
      if (!parts || !parts->client) break;
      std::string host = d_.local.Get().host_addr;
      // What is held already does not come again.
      std::shared_ptr<const team::Catalog> held = d_.tree.Catalog();
      auto catalog = parts->client->Catalog(ctx.WithTimeout(kCatalogLimit), host, last, last != 0, held.get());
      if (!catalog) break;
      if (catalog->deleted) return endTeam(team::kEndedDeleted);
      // After an outage the host may have lost track of this computer's shares.
      if (!d_.board.SawHost()) d_.runtime.Spawn([this] { d_.shares.PublishAll(); });
      last = catalog->version;
      setCatalog(std::move(*catalog));
    }
    if (ctx.Done()) return;
    // The server deleting this device cuts the long poll short too.
    std::shared_ptr<const Parts> parts = d_.runtime.Get();
    if (parts && parts->node && parts->node->Removed()) return endTeam(team::kEndedRemoved);
    d_.board.LostHost(kHostUnreachable);
    if (!ctx.Sleep(kRetryCatalog)) return;
  }
}

void Runner::endTeam(std::string_view how) {
  // Nothing of the team is offered or shown any more: the peer server stops
  // and the catalog goes; the shares stay listed for a rejoin.
  (void)d_.local.Update([&](team::Local& rec) -> Result<void> {
    rec.ended = how;
    rec.catalog.reset();
    return {};
  });
  d_.tree.SetCatalog(std::nullopt);
  d_.runtime.StopServing();
  d_.board.SetPhase(api::kPhaseError, Error(EndedText(how)));
}

void Runner::setCatalog(team::Catalog catalog) {
  if (std::shared_ptr<const Parts> parts = d_.runtime.Get(); parts && parts->fetch) {
    // Pieces from an owner that came back are fetched again at once.
    for (const auto& share : catalog.shares) {
      if (share.owner_online) parts->fetch->MarkSourceUp(share.source);
    }
  }
  d_.tree.SetCatalog(std::move(catalog));
  // The catalog replaced, and the text it was read from, are gone.
  ReleaseFreeMemory();
  // Owners may be back, and pinned files may have new versions.
  d_.runtime.Spawn([this] { d_.pins.Refill(); });
  d_.changed.Notify();
}

void Runner::RefreshCatalog() {
  team::Local rec = d_.local.Get();
  std::shared_ptr<const Parts> parts = d_.runtime.Get();
  if (!parts) return;
  if (rec.role == team::kRoleHost && parts->host_cat) {
    setCatalog(parts->host_cat->Catalog(d_.ctx, rec.me.slug));
    return;
  }
  if (parts->client && !rec.host_addr.empty()) {
    std::shared_ptr<const team::Catalog> held = d_.tree.Catalog();
    if (auto catalog = parts->client->Catalog(d_.ctx.WithTimeout(kRefreshLimit), rec.host_addr, 0, false, held.get())) {
      setCatalog(std::move(*catalog));
    }
  }
}

Result<void> Runner::learnTeam(const Context& ctx) {
  std::shared_ptr<const Parts> parts = d_.runtime.Get();
  if (!parts || !parts->net || !parts->client) return Fail("this device isn't on the team network yet");
  for (;;) {
    std::vector<std::string> peers = parts->net->PeerIPs(ctx);
    if (!peers.empty()) {
      // The host's node is the first device the team network ever had.
      std::string host = peer::PeerAddress(peers.front());
      auto info = parts->client->TeamInfo(ctx.WithTimeout(kTeamInfoLimit), host);
      if (info) {
        Result<void> saved = d_.local.Update([&](team::Local& rec) -> Result<void> {
          rec.host_addr = host;
          rec.team = info->team;
          rec.me = info->me;
          return {};
        });
        d_.changed.Notify();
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
