// A member reading a host's file through the relay against the same member
// reading it directly over the team network, both end to end encrypted
// (Noise between the mesh nodes), in one run; then the relay's CPU seconds
// per GiB carried, and its memory and threads with many idle tunnels.
//   bench_relay CERT_DIR RELAY_ADDRESS RELAY_PID [SECONDS] [IDLE_TUNNELS]
// CERT_DIR holds ca.pem, server.pem and server.key for relay.test and
// *.relay.test; bench/relay.sh makes them and starts the real fwk-relayd.
//
// The host's coordination server runs here with its relay client. Two of the
// host's nodes serve the same answers: one the member reaches directly, one
// that reports no endpoint the member can reach, so the member's links to it
// go through the coordination server, which the member reaches through the
// relay (member -> TLS -> fwk-relayd -> tunnel -> host), as a member behind
// a router that takes no incoming connections does.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "control/control.h"
#include "control/keyfile.h"
#include "crypto/x25519.h"
#include "mesh/node.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "proto/keys.h"
#include "relay/client.h"
#include "relay/protocol.h"

using namespace fwk;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

struct Figures {
  double requests_per_second = 0;
  double mib_per_second = 0;
  int errors = 0;
};

// `threads` callers asking in a loop for `seconds`.
double Rate(net::Client& client, const std::string& url, int threads, double seconds, uint64_t* bytes, int* errors) {
  std::atomic<uint64_t> done = 0, got = 0;
  std::atomic<int> failed = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (Clock::now() < until) {
        auto r = client.Do(Context::Background().WithTimeout(30s), {.url = url});
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        got += r->body.size();
        ++done;
      }
    });
  }
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (bytes) *bytes = got;
  *errors += failed;
  return double(done) / elapsed;
}

// /proc/PID/stat: user and system CPU seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status, as its number (kB for sizes).
long ProcStatus(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// One of the host's nodes serving what members read: 1 MiB pieces and small
// answers, over HTTP on its mesh port 7700.
struct Owner {
  std::shared_ptr<mesh::Node> node;
  std::unique_ptr<net::Server> server;
  std::unique_ptr<mesh::MeshListener> listener;
  std::thread accept;

  Owner(std::shared_ptr<mesh::Node> n, const std::string& piece) : node(std::move(n)) {
    net::Router router;
    router.Handle("GET", "/small",
                  [](net::Request&, net::ResponseWriter& w) { w.Send(200, "{\"ok\":true}", "application/json"); });
    router.Handle("GET", "/piece", [&piece](net::Request&, net::ResponseWriter& w) {
      w.Send(200, piece, "application/octet-stream");
    });
    server = std::make_unique<net::Server>(std::move(router));
    listener = Must(node->Listen(":7700"), "listen");
    accept = std::thread([this] {
      for (;;) {
        auto c = listener->Accept(Context::Background());
        if (!c) return;
        (void)server->ServeConn(std::move(*c));
      }
    });
  }
  ~Owner() {
    listener->Close();
    accept.join();
    server->Stop();
    node->Close();
  }
};

// `relay_cpu`, when given, receives the relay's CPU seconds over the 1 MiB
// reads.
Figures Measure(mesh::Node& member, Owner& owner, double seconds, int relay_pid = 0, double* relay_cpu = nullptr) {
  net::ClientOptions o;
  o.dialer = [&member](const Context& ctx, const std::string& address) { return member.Dial(ctx, address); };
  o.max_idle_per_host = 8;
  net::Client client(o);
  std::string base = "http://" + owner.node->IPv4() + ":7700";
  Figures f;
  f.requests_per_second = Rate(client, base + "/small", 4, seconds, nullptr, &f.errors);
  uint64_t bytes = 0;
  double cpu = relay_cpu ? CpuSeconds(relay_pid) : 0;
  Rate(client, base + "/piece", 2, seconds, &bytes, &f.errors);
  if (relay_cpu) *relay_cpu = CpuSeconds(relay_pid) - cpu;
  f.mib_per_second = double(bytes) / (1 << 20) / seconds;
  return f;
}

// Registers `count` teams and keeps their tunnels open without a word, as
// hosts between pings do.
std::vector<net::WebSocket> IdleTunnels(const net::ClientOptions& options, int count) {
  std::vector<net::WebSocket> out;
  std::mutex mu;
  std::atomic<int> next = 0, failed = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      net::Client http(options);
      while (next++ < count) {
        auto keys = crypto::GenerateKeyPair();
        std::string key_text = proto::MachineKeyText(keys.public_key);
        auto ctx = Context::Background().WithTimeout(30s);
        auto init = http.Do(ctx, {.method = "POST",
                                  .url = "https://relay.test/api/register/init",
                                  .body = json::Encode(relay::InitRequest{key_text})});
        auto answer = init ? json::Decode<relay::InitAnswer>(init->body) : Fail("no answer");
        if (!answer) {
          ++failed;
          continue;
        }
        auto proxy = proto::ParseMachineKey("mkey:" + answer->proxy_public_key);
        auto secret = proxy ? crypto::X25519(keys.private_key, *proxy) : Fail("bad key");
        if (!secret) {
          ++failed;
          continue;
        }
        std::string proof = relay::registrationProof(*secret, answer->fingerprint, key_text, answer->nonce,
                                                     answer->proxy_public_key);
        auto verify = http.Do(ctx, {.method = "POST",
                                    .url = "https://relay.test/api/register/verify",
                                    .body = json::Encode(relay::VerifyRequest{answer->fingerprint, proof})});
        auto verified = verify ? json::Decode<relay::VerifyAnswer>(verify->body) : Fail("no answer");
        auto ws = verified ? net::WebSocket::Dial(ctx, http, verified->tunnel_url) : Fail("not verified");
        if (!ws) {
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        out.push_back(std::move(*ws));
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed > 0) std::fprintf(stderr, "bench_relay: %d idle tunnels failed\n", failed.load());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: bench_relay CERT_DIR RELAY_ADDRESS RELAY_PID [SECONDS] [IDLE_TUNNELS]");
  std::string certs = argv[1], relay_address = argv[2];
  int relay_pid = std::atoi(argv[3]);
  double seconds = argc > 4 ? std::stod(argv[4]) : 3;
  int idle = argc > 5 ? std::atoi(argv[5]) : 10000;

  // The idle tunnels' sockets.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::string pattern = "/tmp/fwk-bench-relay-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  net::ResolveOverrides resolve = {{"relay.test", relay_address}, {".relay.test", relay_address}};
  mesh::HttpSettings http{.resolve = resolve, .extra_ca_file = certs + "/ca.pem"};

  // The host: its coordination server, reachable from outside through the
  // relay at the team's public URL.
  control::Config cc{.data_dir = (dir / "control").string(), .offline_derp = true};
  std::filesystem::create_directories(cc.data_dir);
  auto noise = Must(control::LoadOrCreateNoiseKey(cc.NoiseKeyPath()), "noise key");
  cc.listen_addr = Must(control::FreeLoopbackAddr(), "free port");
  auto tunnel = Must(relay::Client::New("https://relay.test", cc.listen_addr, noise,
                                        {.extra_ca_file = http.extra_ca_file, .resolve = resolve}),
                     "relay client");
  cc.server_url = tunnel->PublicURL();
  auto control = Must(control::Start(Context::Background(), cc), "coordination server");
  Context life = Context::Background().WithCancel();
  std::thread run([&] { tunnel->Run(life); });

  auto up = [&](const std::string& name, mesh::UpOptions o) {
    auto ctx = Context::Background().WithTimeout(60s);
    auto user = Must(control->EnsureUser(ctx, name), "user");
    o.state_dir = (dir / name).string();
    o.hostname = name;
    o.auth_key = Must(control->CreatePreAuthKey(ctx, user.id, 10min), "pre-auth key").key;
    return Must(mesh::Up(ctx, std::move(o)), "node " + name);
  };
  std::string piece(1 << 20, 'p');
  Owner direct(up("direct", {.control_url = control->HTTPBase(), .direct = true}), piece);
  // Reports an endpoint where nothing listens: members reach it only through
  // the coordination server.
  Owner relayed(up("relayed", {.control_url = control->HTTPBase(), .direct = true, .advertise = {"127.0.0.1:9"}}),
                piece);
  std::shared_ptr<mesh::Node> member;
  for (auto until = Clock::now() + 30s; !member && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto ctx = Context::Background().WithTimeout(60s);
    auto user = Must(control->EnsureUser(ctx, "member"), "user");
    auto key = Must(control->CreatePreAuthKey(ctx, user.id, 10min), "pre-auth key");
    auto node = mesh::Up(ctx, {.state_dir = (dir / "member").string(),
                               .hostname = "member",
                               .control_url = tunnel->PublicURL(),
                               .fingerprint = control::Fingerprint(crypto::PublicKeyOf(noise)),
                               .auth_key = key.key,
                               .http = http});
    if (node) member = *node;
  }
  if (!member) Die("the member could not join through the relay");
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto ctx = Context::Background().WithTimeout(5s);
    if (member->PeerOnline(ctx, direct.node->IPv4()) && member->PeerOnline(ctx, relayed.node->IPv4())) break;
  }

  // The same relayed link from a node on the host's side of the relay: what
  // the coordination server's splice costs without fwk-relayd in the way.
  auto local = up("local", {.control_url = control->HTTPBase(), .direct = true});
  Figures spliced = Measure(*local, relayed, seconds);
  std::string path_spliced = local->PathTo(Context::Background(), relayed.node->IPv4());
  local->Close();

  Figures straight = Measure(*member, direct, seconds);
  double relay_cpu = 0;
  Figures through = Measure(*member, relayed, seconds, relay_pid, &relay_cpu);
  std::string path_direct = member->PathTo(Context::Background(), direct.node->IPv4());
  std::string path_relayed = member->PathTo(Context::Background(), relayed.node->IPv4());
  double gib = through.mib_per_second * seconds / 1024;

  long rss_before = ProcStatus(relay_pid, "VmRSS");
  net::ClientOptions tunnel_options;
  tunnel_options.resolve = resolve;
  tunnel_options.extra_ca_file = http.extra_ca_file;
  auto start = Clock::now();
  auto tunnels = IdleTunnels(tunnel_options, idle);
  double opened_in = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  long rss = ProcStatus(relay_pid, "VmRSS"), threads = ProcStatus(relay_pid, "Threads");
  // Tunnels the relay still holds: it closes those silent for 90 s.
  auto fds = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(relay_pid) + "/fd"),
                           std::filesystem::directory_iterator{});

  std::printf("direct over the team network (path %s): %.0f requests/s, %.1f MiB/s in 1 MiB answers\n",
              path_direct.c_str(), straight.requests_per_second, straight.mib_per_second);
  std::printf("through fwk-relayd (path %s): %.0f requests/s, %.1f MiB/s in 1 MiB answers\n", path_relayed.c_str(),
              through.requests_per_second, through.mib_per_second);
  std::printf("relayed by the coordination server alone, no fwk-relayd (path %s): %.0f requests/s, %.1f MiB/s\n",
              path_spliced.c_str(), spliced.requests_per_second, spliced.mib_per_second);
  if (through.errors + straight.errors > 0) std::printf("failed requests: %d\n", through.errors + straight.errors);
  std::printf("relay CPU: %.2f s per GiB carried (%.2f s for %.2f GiB of 1 MiB reads)\n",
              gib > 0 ? relay_cpu / gib : 0.0, relay_cpu, gib);
  std::printf("relay with %zu idle tunnels (opened in %.1f s; %ld descriptors open): %.1f MiB resident (%.1f MiB "
              "before them), %ld threads\n",
              tunnels.size(), opened_in, long(fds), double(rss) / 1024, double(rss_before) / 1024, threads);
  std::printf("relayed/direct requests per second: %.3f\n", through.requests_per_second / straight.requests_per_second);
  for (auto& ws : tunnels) ws.Close(Context::Background().WithTimeout(100ms));
  tunnels.clear();
  member->Close();
  life.Cancel();
  run.join();
  control->Close();
  std::filesystem::remove_all(dir);
  std::printf("%.3f\n", through.mib_per_second / straight.mib_per_second);
  return 0;
}
