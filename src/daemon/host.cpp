// The host runner: the team record, the team's identity, the coordination
// server with the public relay in front of it, the host's own place on the
// team network and its peer services; then the relay keeper, the presence
// watch and the host's own copy of the catalog.
#include "base/log.h"
#include "control/control.h"
#include "control/derpmap.h"
#include "control/keyfile.h"
#include "daemon/runner.h"
#include "daemon/runtime.h"
#include "daemon/shares.h"
#include "daemon/status_board.h"
#include "mesh/node.h"
#include "net/url.h"
#include "paths/paths.h"
#include "peer/host.h"
#include "peer/wire.h"
#include "relay/client.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kHostKeyLifetime = 10min;
constexpr auto kAdminLimit = 30s;
constexpr auto kRelayFirstProbe = 3s;
constexpr auto kRelayProbeEvery = 15s;
constexpr auto kRelayProbeLimit = 10s;
constexpr auto kPresenceEvery = 5s;
constexpr auto kCatalogWait = 25s;

}  // namespace

void Runner::RunHost(std::shared_ptr<StartReport> report) {
  if (Result<void> s = hostStartup(); !s) {
    d_.board.SetPhase(api::kPhaseError, s.error());
    if (report) report->Send(s);
    return;
  }
  d_.board.SetPhase(api::kPhaseRunning, std::nullopt);
  if (report) report->Send({});
  d_.runtime.Spawn([this] { d_.shares.RescanLoop(); });
  d_.runtime.Spawn([this] { presenceLoop(); });
  hostCatalogLoop();
}

// Steps up to the host's own shares. What a failed step leaves started is
// published as it is, to be stopped with the daemon: the next daemon start
// begins afresh.
Result<void> Runner::hostStartup() {
  d_.board.SetPhase(api::kPhaseStarting, std::nullopt);
  team::Local rec = d_.local.Get();
  const Config& cfg = d_.cfg;
  const Context& ctx = d_.ctx;

  auto opened = team::HostStore::OpenHost(paths::Join(cfg.data_dir, "host.json"));
  if (!opened) return Fail(opened.error());
  Parts parts;
  parts.host_store = std::move(*opened);
  team::HostStore& store = *parts.host_store;
  // Recomputed at every start, so a failed save costs nothing.
  if (store.Get().team.empty()) (void)store.SetTeam(rec.team);
  (void)store.AddMember(rec.me.slug, rec.me.display);
  auto failed = [&](Error err) -> Result<void> {
    d_.runtime.Publish(std::move(parts));
    return Fail(std::move(err));
  };

  std::string control_dir = paths::Join(cfg.data_dir, "control");
  auto key = control::LoadOrCreateNoiseKey(paths::Join(control_dir, "noise_private.key"));
  if (!key) return failed(key.error());
  std::string fingerprint = control::Fingerprint(crypto::PublicKeyOf(*key));

  auto loopback = control::FreeLoopbackAddr();
  if (!loopback) return failed(loopback.error());

  std::string members_url = "http://" + *loopback;
  std::shared_ptr<relay::Client> relay;
  if (cfg.relay_url != kRelayOff) {
    auto made = relay::Client::New(cfg.relay_url, *loopback, *key,
                                   relay::Options{.extra_ca_file = cfg.http.extra_ca_file, .resolve = cfg.http.resolve});
    if (!made) return failed(made.error());
    relay = std::move(*made);
    members_url = relay->PublicURL();
  }

  // Tests and deployments without the internet keep to the built-in relay map.
  bool offline_map = cfg.network != nullptr || cfg.relay_map_url == kRelayOff;
  control::Config ccfg{.data_dir = control_dir, .listen_addr = *loopback, .server_url = members_url,
                       .offline_derp = offline_map};
  if (!cfg.relay_map_url.empty() && !offline_map) ccfg.derp_map_url = cfg.relay_map_url;
  // Members meet each other at the relay they reach the host through.
  if (relay) ccfg.relay_region = cfg.relay_url;
  auto started = control::Start(ctx, ccfg);
  if (!started) return failed(started.error());
  parts.ctl = std::move(*started);
  control::Control& ctl = *parts.ctl;

  if (!offline_map) {
    d_.runtime.Spawn([&ctx, path = paths::Join(control_dir, "derpmap.yaml"), url = ccfg.derp_map_url] {
      control::RefreshDERPMapDaily(ctx, path, url);
    });
  }
  if (relay) d_.runtime.Spawn([this, relay] { runRelay(relay); });

  (void)d_.local.Update([&](team::Local& r) -> Result<void> {
    r.server = members_url;
    r.fingerprint = fingerprint;
    return {};
  });

  parts.net = cfg.network;
  if (!parts.net) {
    auto user = ctl.EnsureUser(ctx.WithTimeout(kAdminLimit), rec.me.slug);
    if (!user) return failed(user.error());
    std::string state_dir = paths::Join(cfg.data_dir, "node");
    std::string auth_key;
    if (!mesh::Enrolled(state_dir)) {
      auto made = ctl.CreatePreAuthKey(ctx.WithTimeout(kAdminLimit), user->id, kHostKeyLifetime);
      if (!made) return failed(made.error());
      auth_key = made->key;
    }
    auto node = mesh::Up(ctx, mesh::UpOptions{.state_dir = state_dir,
                                               .hostname = cfg.hostname,
                                               .control_url = ctl.HTTPBase(),
                                               .direct = true,
                                               .auth_key = auth_key,
                                               .verbose = cfg.verbose,
                                               .http = cfg.http});
    if (!node) return failed(node.error());
    parts.node = *node;
    parts.net = *node;
  }

  std::string host_addr = peer::PeerAddress(parts.net->IPv4());
  (void)d_.local.Update([&](team::Local& r) -> Result<void> {
    r.host_addr = host_addr;
    return {};
  });

  parts.host_cat = std::make_shared<peer::Host>(parts.host_store, parts.net);
  if (Result<void> s = startPeer(parts); !s) return failed(s.error());

  for (const team::Share& share : d_.local.Get().shares) d_.shares.Publish(share);
  return {};
}

void Runner::runRelay(std::shared_ptr<relay::Client> relay) {
  const Context& ctx = d_.ctx;
  d_.runtime.Spawn([&ctx, relay] { relay->Run(ctx); });
  if (!ctx.Sleep(kRelayFirstProbe)) return;
  const std::string url = relay->PublicURL();
  for (;;) {
    // Only reachability counts here; members check the key themselves.
    d_.board.SetRelayUp(mesh::FetchServerKey(ctx.WithTimeout(kRelayProbeLimit), url, d_.cfg.http).has_value());
    if (!ctx.Sleep(kRelayProbeEvery)) return;
  }
}

void Runner::presenceLoop() {
  const Context& ctx = d_.ctx;
  std::shared_ptr<const Parts> parts = d_.runtime.Get();
  if (!parts || !parts->host_store || !parts->host_cat || !parts->net) return;
  std::string last;
  for (;;) {
    // Shares in ID order, which stays put while the set of shares does.
    // Their sources only: the files stay where they are.
    std::vector<std::string> sources = parts->host_store->Read([](const team::HostState& s) {
      std::vector<std::string> out;
      for (const auto& [id, share] : s.shares) out.push_back(share.source);
      return out;
    });
    std::string signature;
    for (const std::string& source : sources) {
      auto split = net::SplitHostPort(source);
      bool online = split && parts->net->PeerOnline(ctx, split->first);
      signature += source + (online ? "=up;" : "=down;");
    }
    if (signature != last) {
      parts->host_cat->NotifyPresence();
      last = std::move(signature);
    }
    if (!ctx.Sleep(kPresenceEvery)) return;
  }
}

void Runner::hostCatalogLoop() {
  const Context& ctx = d_.ctx;
  uint64_t last = 0;
  const std::string slug = d_.local.Get().me.slug;
  std::shared_ptr<const Parts> parts = d_.runtime.Get();
  if (!parts || !parts->host_cat) return;
  while (!ctx.Done()) {
    parts->host_cat->Wait(ctx, last, kCatalogWait);
    if (ctx.Done()) return;
    team::Catalog catalog = parts->host_cat->Catalog(ctx, slug);
    last = catalog.version;
    setCatalog(std::move(catalog));
  }
}

}  // namespace fwk::daemon
