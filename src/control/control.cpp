/*
 * Runs the coordination server inside this process and drives it through its administrative HTTP
 * API on a Unix socket. Start fills in default addresses, prepares the relay maps, the noise key
 * and the generated config, builds a CoordServer and runs its Serve on a thread. It then returns
 * only once listing users answers. Control's methods wrap the user, preauth-key and node calls in
 * Impl::Call. Close cancels the server's context, joins the thread and removes any socket
 * directory made under /tmp. Stopped reports, under mu, why the serving thread ended.
 */
#include "control/control.h"

#include <stdlib.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "control/admin.h"
#include "control/config.h"
#include "control/server.h"
#include "net/client.h"
#include "net/headers.h"
#include "net/listener.h"
#include "proto/keys.h"

namespace fwk::control {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSocketName = "control.sock";
// Kept below the 104 or 108 bytes that sockaddr_un's sun_path holds on common systems.
constexpr size_t kMaxSocketPath = 100;

}  // namespace

std::string Config::NoiseKeyPath() const { return (std::filesystem::path(data_dir) / "noise_private.key").string(); }

// Holds the server's running state. life is a cancelable context derived from the caller's, admin
// is an HTTP client bound to the socket, and mu guards only stopped.
struct Control::Impl {
  Config cfg;
  std::string socket;
  std::string temp_socket_dir;  // made under /tmp for a long data dir; ours to remove
  Context life = Context::Background();
  net::Client admin;
  std::thread serve;
  mutable std::mutex mu;
  // Empty while the server runs. The serving thread sets it once, when Serve returns.
  std::optional<Error> stopped;

  Impl(Config c, std::string sock, std::string temp, const Context& ctx)
      : cfg(std::move(c)),
        socket(std::move(sock)),
        temp_socket_dir(std::move(temp)),
        life(ctx.WithCancel()),
        admin({.unix_socket = socket, .max_idle_per_host = 4}) {}

  // One administrative call: 200 decodes into T, anything else is the
  // server's error text.
  template <class T>
  Result<T> Call(const Context& ctx, std::string method, std::string path, std::string body = "") {
    // The host name in the URL only fills the request line, since the client dials unix_socket.
    // Each call times out after 10 seconds and accepts at most 8 << 20 = 8388608 bytes of body.
    net::ClientRequest req{.method = std::move(method), .url = "http://control" + path, .body = std::move(body),
                           .timeout = 10s, .max_body = 8 << 20};
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto resp = admin.Do(ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    // Only 200 counts as success.
    if (resp->status != 200) {
      auto e = json::Decode<api::ErrorAnswer>(resp->body);
      if (e && !e->error.empty()) return Fail(e->error);
      return Fail("HTTP " + std::to_string(resp->status));
    }
    // For DELETE calls, T is json::Value, so any JSON body is accepted.
    return json::Decode<T>(resp->body);
  }

  Result<std::vector<api::User>> ListUsers(const Context& ctx, const std::string& name) {
    // The name is query-escaped. Start passes an empty name as its readiness probe.
    auto users = Call<api::Users>(ctx, "GET", "/v1/users?name=" + QueryEscape(name));
    if (!users) return Fail(users.error());
    return std::move(users->users);
  }
};

Control::Control(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close can run more than once. A second call finds the thread already joined and the directory
// already gone, with the remove error ignored.
Control::~Control() { Close(); }

void Control::Close() {
  // Cancel first, so Serve, which runs on life, has cause to return before join waits for it.
  impl_->life.Cancel();
  if (impl_->serve.joinable()) impl_->serve.join();
  // The temporary socket directory is removed only after the thread is joined, once the server no
  // longer serves on it.
  if (!impl_->temp_socket_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->temp_socket_dir, ec);
  }
}

std::string Control::HTTPBase() const { return "http://" + impl_->cfg.listen_addr; }
const std::string& Control::ListenAddr() const { return impl_->cfg.listen_addr; }
const std::string& Control::ServerURL() const { return impl_->cfg.server_url; }
const Config& Control::Settings() const { return impl_->cfg; }

std::optional<Error> Control::Stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopped;
}

// Because the server's filter ignores case, the EqualFold loop picks an existing user, so "Ana"
// finds "ana" and returns the stored spelling. A user is created only when no entry matches.
Result<User> Control::EnsureUser(const Context& ctx, const std::string& name) {
  auto users = impl_->ListUsers(ctx, name);
  if (!users) return Fail(Wrap("list users", users.error()));
  for (const auto& u : *users) {
    if (net::EqualFold(u.name, name)) return User{u.id, u.name};
  }
  auto made = impl_->Call<api::UserAnswer>(ctx, "POST", "/v1/users", json::Encode(api::CreateUser{name}));
  if (!made) return Fail(Wrap("create user", made.error()));
  return User{made->user.id, made->user.name};
}

// Keys are always single-use and not ephemeral. The expiration returned is the one computed here
// from Now() plus lifetime, not the server's echo.
Result<PreAuthKey> Control::CreatePreAuthKey(const Context& ctx, uint64_t user_id, Clock::duration lifetime) {
  Time expiration = Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime);
  api::PreAuthKeyRequest req{.user = user_id, .reusable = false, .ephemeral = false, .expiration = expiration};
  auto key = impl_->Call<api::PreAuthKeyAnswer>(ctx, "POST", "/v1/preauthkeys", json::Encode(req));
  if (!key) return Fail(Wrap("create preauth key", key.error()));
  return PreAuthKey{key->pre_auth_key.key, expiration};
}

// Node ids become decimal strings here; DeleteNode parses them back into numbers.
Result<std::vector<Node>> Control::ListNodes(const Context& ctx) {
  auto nodes = impl_->Call<api::Nodes>(ctx, "GET", "/v1/nodes");
  if (!nodes) return Fail(Wrap("list nodes", nodes.error()));
  std::vector<Node> out;
  for (auto& n : nodes->nodes) {
    out.push_back({std::to_string(n.id), n.given_name, n.user, n.ip_addresses, n.online, n.last_seen});
  }
  return out;
}

// Deletes the user's devices first, then every user entry whose name matches regardless of case.
// It stops at the first failure, so devices deleted before it stay deleted. A name with no user or
// device succeeds.
Status Control::RemoveUser(const Context& ctx, const std::string& name) {
  auto nodes = ListNodes(ctx);
  if (!nodes) return Fail(nodes.error());
  for (const auto& n : *nodes) {
    if (!net::EqualFold(n.user, name)) continue;
    if (auto s = DeleteNode(ctx, n.id); !s) return Fail(Wrap("remove device " + n.name, s.error()));
  }
  auto users = impl_->ListUsers(ctx, name);
  if (!users) return Fail(Wrap("list users", users.error()));
  for (const auto& u : *users) {
    if (!net::EqualFold(u.name, name)) continue;
    auto done = impl_->Call<json::Value>(ctx, "DELETE", "/v1/users/" + std::to_string(u.id));
    if (!done) return Fail(Wrap("delete user", done.error()));
  }
  return {};
}

Status Control::DeleteNode(const Context& ctx, const std::string& id) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The id must be entirely decimal digits. "", "12a" and "-1" fail before any request is made.
  // The id is re-formatted, so "007" becomes /v1/nodes/7.
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return Fail("bad node id " + Quote(id));
  auto done = impl_->Call<json::Value>(ctx, "DELETE", "/v1/nodes/" + std::to_string(n));
  if (!done) return Fail(done.error());
  return {};
}

Result<std::string> FreeLoopbackAddr() {
  auto l = net::Listener::Tcp("127.0.0.1:0");
  if (!l) return Fail(l.error());
  return l->Address();
}

std::string Fingerprint(const crypto::PublicKey& key) { return proto::Fingerprint(proto::MachineKeyText(key)); }

// A data dir of "/var/lib/fwk" gives "/var/lib/fwk/run/control.sock" (29 bytes), used after run is
// created. A path longer than 100 bytes gets a new directory from mkdtemp, which POSIX creates
// with mode 0700, with hs.sock inside it.
Result<std::string> socketPath(const std::string& data_dir) {
  auto dir = std::filesystem::path(data_dir) / "run";
  std::string path = (dir / kSocketName).string();
  if (path.size() <= kMaxSocketPath) {
    if (auto s = MakeDirs(dir); !s) return Fail(s.error());
    return path;
  }
  // Unix socket paths are short; a deep data dir gets a private one.
  std::string pattern = "/tmp/fwk-hs-XXXXXX";
  // mkdtemp fills in the Xs inside pattern's own buffer, so pattern holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
  return pattern + "/hs.sock";
}

// Each failure before the thread starts calls cleanup, which removes a temporary socket directory.
// Once control exists, a failed return destroys it, and its destructor's Close cancels the server,
// joins the thread and removes that directory.
Result<std::unique_ptr<Control>> Start(const Context& ctx, Config cfg) {
  if (cfg.listen_addr.empty()) {
    auto addr = FreeLoopbackAddr();
    if (!addr) return Fail(addr.error());
    cfg.listen_addr = *addr;
  }
  if (cfg.base_domain.empty()) cfg.base_domain = "fwk.internal";
  if (cfg.server_url.empty()) cfg.server_url = "http://" + cfg.listen_addr;

  auto socket = socketPath(cfg.data_dir);
  if (!socket) return Fail(Wrap("admin socket dir", socket.error()));
  // Recognized by socketPath's /tmp prefix, so both cleanup and Close know the directory is theirs
  // to remove.
  std::string temp_dir = socket->starts_with("/tmp/fwk-hs-") ? std::filesystem::path(*socket).parent_path().string() : "";
  auto cleanup = [&] {
    if (!temp_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(temp_dir, ec);
    }
  };

  auto data = std::filesystem::path(cfg.data_dir);
  std::string derp_path = (data / "derpmap.yaml").string();
  if (auto s = EnsureDERPMap(ctx, derp_path, cfg.offline_derp, cfg.derp_map_url); !s) {
    cleanup();
    return Fail(s.error());
  }
  // Its own file, which the daily refresh of the public map leaves alone.
  std::string region_path = (data / "region.yaml").string();
  // With no region configured, a region.yaml left from an earlier run is deleted. The empty path
  // then keeps generateConfig from listing it.
  if (cfg.relay_region.empty()) {
    std::error_code ec;
    std::filesystem::remove(region_path, ec);
    region_path.clear();
  } else {
    auto region = relayRegionMap(cfg.relay_region);
    if (!region) {
      cleanup();
      return Fail(region.error());
    }
    if (auto s = writeDERPMap(region_path, *region); !s) {
      cleanup();
      return Fail(s.error());
    }
  }
  // The server's identity; the host normally made it already.
  if (auto key = LoadOrCreateNoiseKey(cfg.NoiseKeyPath()); !key) {
    cleanup();
    return Fail(key.error());
  }
  ConfigFiles files{.data_dir = cfg.data_dir,
                    .server_url = cfg.server_url,
                    .listen_addr = cfg.listen_addr,
                    .base_domain = cfg.base_domain,
                    .noise_key_path = cfg.NoiseKeyPath(),
                    .derp_map_path = derp_path,
                    .region_map_path = region_path,
                    .db_path = (data / "db.sqlite").string(),
                    .socket_path = *socket,
                    .policy_path = (data / "policy.hujson").string(),
                    .config_path = (data / "config.yaml").string()};
  // The config is written afresh from cfg on each start, then read back and validated the same way
  // a hand-edited file would be.
  if (auto s = generateConfig(files); !s) {
    cleanup();
    return Fail(Wrap("write the coordination server's configuration", s.error()));
  }
  auto loaded = LoadConfig(files.config_path);
  if (!loaded) {
    cleanup();
    return Fail(Wrap("load the coordination server's configuration " + files.config_path, loaded.error()));
  }
  auto valid = Validate(*loaded);
  if (!valid) {
    cleanup();
    return Fail(Wrap("validate the coordination server's configuration", valid.error()));
  }
  auto server = CoordServer::New(std::move(*valid));
  if (!server) {
    cleanup();
    return Fail(Wrap("create the coordination server", server.error()));
  }

  auto impl = std::make_unique<Control::Impl>(cfg, *socket, temp_dir, ctx);
  Control::Impl* raw = impl.get();
  // raw stays valid for the thread's whole life, because the Control that owns Impl joins the
  // thread in Close before Impl is destroyed. The lambda's shared_ptr owns the server.
  raw->serve = std::thread([raw, srv = std::shared_ptr<CoordServer>(std::move(*server))] {
    auto s = srv->Serve(raw->life);
    std::lock_guard lock(raw->mu);
    // Even a clean return from Serve is recorded as a stop.
    raw->stopped = s ? Error("the coordination server stopped") : Wrap("coordination server", s.error());
  });
  auto control = std::make_unique<Control>(std::move(impl));

  // Probes for up to 30 seconds: each probe lists users with a 2-second timeout, with 200 ms
  // between probes. It ends early if the serving thread has recorded a stop or ctx is done.
  auto deadline = Clock::now() + 30s;
  for (;;) {
    if (auto stopped = control->Stopped()) {
      return Fail(Wrap("the coordination server exited during start-up", *stopped));
    }
    auto users = raw->ListUsers(ctx.WithTimeout(2s), "");
    if (users) {
      Log("control", "coordination server " + CoordServer::Version() + " listening on " + cfg.listen_addr +
                         ", clients use " + cfg.server_url);
      return control;
    }
    if (Clock::now() >= deadline || ctx.Done()) {
      return Fail(Wrap("the coordination server did not come up", users.error()));
    }
    ctx.Sleep(200ms);
  }
}

}  // namespace fwk::control
