// The host runner: the team record, the team's identity, the coordination
// server with the public relay in front of it, the host's own place on the
// team network and its peer services; then the relay keeper, the presence
// watch and the host's own copy of the catalog.
#include "base/log.h"
#include "control/control.h"
#include "control/derpmap.h"
#include "control/keyfile.h"
#include "daemon/daemon.h"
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

void Daemon::runHost(std::shared_ptr<StartReport> report) {
  if (Result<void> s = hostStartup(); !s) {
    setPhase(api::kPhaseError, s.error());
    if (report) report->Send(s);
    return;
  }
  setPhase(api::kPhaseRunning, std::nullopt);
  if (report) report->Send({});
  spawn([this] { rescanLoop(); });
  spawn([this] { presenceLoop(); });
  hostCatalogLoop();
}

// Steps up to the host's own shares; nothing started here is stopped on
// failure, since the next daemon start begins afresh.
Result<void> Daemon::hostStartup() {
  setPhase(api::kPhaseStarting, std::nullopt);
  team::Local rec = local_->Get();

  auto opened = team::HostStore::OpenHost(paths::Join(cfg_.data_dir, "host.json"));
  if (!opened) return Fail(opened.error());
  std::shared_ptr<team::HostStore> store = std::move(*opened);
  // Recomputed at every start, so a failed save costs nothing.
  if (store->Get().team.empty()) (void)store->SetTeam(rec.team);
  (void)store->AddMember(rec.me.slug, rec.me.display);
  {
    std::lock_guard lock(mu_);
    host_ = store;
  }

  std::string control_dir = paths::Join(cfg_.data_dir, "control");
  auto key = control::LoadOrCreateNoiseKey(paths::Join(control_dir, "noise_private.key"));
  if (!key) return Fail(key.error());
  std::string fingerprint = control::Fingerprint(crypto::PublicKeyOf(*key));

  auto loopback = control::FreeLoopbackAddr();
  if (!loopback) return Fail(loopback.error());

  std::string members_url = "http://" + *loopback;
  std::shared_ptr<relay::Client> relay;
  if (cfg_.relay_url != kRelayOff) {
    auto made = relay::Client::New(cfg_.relay_url, *loopback, *key,
                                   relay::Options{.extra_ca_file = cfg_.http.extra_ca_file, .resolve = cfg_.http.resolve});
    if (!made) return Fail(made.error());
    relay = std::move(*made);
    members_url = relay->PublicURL();
  }

  // Tests and deployments without the internet keep to the built-in relay map.
  bool offline_map = cfg_.network != nullptr || cfg_.relay_map_url == kRelayOff;
  control::Config ccfg{.data_dir = control_dir, .listen_addr = *loopback, .server_url = members_url,
                       .offline_derp = offline_map};
  if (!cfg_.relay_map_url.empty() && !offline_map) ccfg.derp_map_url = cfg_.relay_map_url;
  auto started = control::Start(ctx_, ccfg);
  if (!started) return Fail(started.error());
  std::shared_ptr<control::Control> ctl = std::move(*started);

  if (!offline_map) {
    spawn([this, path = paths::Join(control_dir, "derpmap.yaml"), url = ccfg.derp_map_url] {
      control::RefreshDERPMapDaily(ctx_, path, url);
    });
  }
  if (relay) spawn([this, relay] { runRelay(relay); });

  (void)local_->Update([&](team::Local& r) -> Result<void> {
    r.server = members_url;
    r.fingerprint = fingerprint;
    return {};
  });
  {
    std::lock_guard lock(mu_);
    ctl_ = ctl;
  }

  std::shared_ptr<mesh::Network> net = cfg_.network;
  if (!net) {
    auto user = ctl->EnsureUser(ctx_.WithTimeout(kAdminLimit), rec.me.slug);
    if (!user) return Fail(user.error());
    std::string state_dir = paths::Join(cfg_.data_dir, "node");
    std::string auth_key;
    if (!mesh::Enrolled(state_dir)) {
      auto made = ctl->CreatePreAuthKey(ctx_.WithTimeout(kAdminLimit), user->id, kHostKeyLifetime);
      if (!made) return Fail(made.error());
      auth_key = made->key;
    }
    auto node = mesh::Up(ctx_, mesh::UpOptions{.state_dir = state_dir,
                                                .hostname = cfg_.hostname,
                                                .control_url = ctl->HTTPBase(),
                                                .direct = true,
                                                .auth_key = auth_key,
                                                .verbose = cfg_.verbose,
                                                .http = cfg_.http});
    if (!node) return Fail(node.error());
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      if (!closing) node_ = *node;
    }
    if (closing) {
      (*node)->Close();
      return Fail(kCanceled);
    }
    net = *node;
  }

  std::string host_addr = peer::PeerAddress(net->IPv4());
  (void)local_->Update([&](team::Local& r) -> Result<void> {
    r.host_addr = host_addr;
    return {};
  });

  auto endpoints = std::make_shared<peer::Host>(store, net);
  {
    std::lock_guard lock(mu_);
    host_cat_ = endpoints;
  }
  if (Result<void> s = startPeer(net); !s) return s;

  for (const team::Share& share : local_->Get().shares) publishShare(share);
  return {};
}

void Daemon::runRelay(std::shared_ptr<relay::Client> relay) {
  spawn([this, relay] { relay->Run(ctx_); });
  if (!ctx_.Sleep(kRelayFirstProbe)) return;
  const std::string url = relay->PublicURL();
  for (;;) {
    // Only reachability counts here; members check the key themselves.
    bool up = mesh::FetchServerKey(ctx_.WithTimeout(kRelayProbeLimit), url, cfg_.http).has_value();
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      moved = relay_up_ != up;
      relay_up_ = up;
    }
    if (moved) notify();
    if (!ctx_.Sleep(kRelayProbeEvery)) return;
  }
}

void Daemon::presenceLoop() {
  std::string last;
  for (;;) {
    std::shared_ptr<team::HostStore> store;
    std::shared_ptr<peer::Host> endpoints;
    std::shared_ptr<mesh::Network> net;
    {
      std::lock_guard lock(mu_);
      store = host_;
      endpoints = host_cat_;
      net = net_;
    }
    if (store && endpoints && net) {
      // Shares in ID order, which stays put while the set of shares does.
      std::string signature;
      for (const auto& [id, share] : store->Get().shares) {
        auto split = net::SplitHostPort(share.source);
        bool online = split && net->PeerOnline(ctx_, split->first);
        signature += share.source + (online ? "=up;" : "=down;");
      }
      if (signature != last) {
        endpoints->NotifyPresence();
        last = std::move(signature);
      }
    }
    if (!ctx_.Sleep(kPresenceEvery)) return;
  }
}

void Daemon::hostCatalogLoop() {
  uint64_t last = 0;
  const std::string slug = local_->Get().me.slug;
  std::shared_ptr<peer::Host> endpoints = hostCatalog();
  if (!endpoints) return;
  while (!ctx_.Done()) {
    endpoints->Wait(ctx_, last, kCatalogWait);
    if (ctx_.Done()) return;
    team::Catalog catalog = endpoints->Catalog(ctx_, slug);
    last = catalog.version;
    setCatalog(std::move(catalog));
  }
}

}  // namespace fwk::daemon
