// Requests per second and 1 MiB transfers through the relay (member -> TLS ->
// relay -> tunnel -> host -> loopback backend), against the same requests
// made straight to the backend, in one run.
//   bench_relay CERT_DIR [SECONDS]
// CERT_DIR holds ca.pem, server.pem and server.key for relay.test and
// *.relay.test (bench/relay.sh makes them with openssl).
#include "relayd/relay.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "crypto/x25519.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "relay/client.h"

using namespace fwk;
using namespace std::chrono_literals;

namespace {

struct Figures {
  double requests_per_second = 0;
  double mib_per_second = 0;
  int errors = 0;
};

// `threads` members asking in a loop for `seconds`.
double Rate(net::Client& client, const std::string& url, int threads, double seconds, uint64_t* bytes, int* errors) {
  std::atomic<uint64_t> done = 0, got = 0;
  std::atomic<int> failed = 0;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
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

Figures Measure(net::Client& client, const std::string& base, double seconds) {
  Figures f;
  f.requests_per_second = Rate(client, base + "/small", 4, seconds, nullptr, &f.errors);
  uint64_t bytes = 0;
  double per_second = Rate(client, base + "/mib", 2, seconds, &bytes, &f.errors);
  (void)per_second;
  f.mib_per_second = double(bytes) / (1 << 20) / seconds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_relay CERT_DIR [SECONDS]\n");
    return 2;
  }
  std::string dir = argv[1];
  double seconds = argc > 2 ? std::stod(argv[2]) : 3;

  std::string mib(1 << 20, 'm');
  net::Router router;
  router.Handle("GET", "/small",
                [](net::Request&, net::ResponseWriter& w) { w.Send(200, "{\"ok\":true}", "application/json"); });
  router.Handle("GET", "/mib",
                [&](net::Request&, net::ResponseWriter& w) { w.Send(200, mib, "application/octet-stream"); });
  router.Handle("GET", "/hello", [](net::Request&, net::ResponseWriter& w) { w.Send(200, "hello"); });
  net::Server backend(router);
  std::string backend_address = backend.ListenTcp("127.0.0.1:0").value();

  relayd::Config config;
  config.listen = "127.0.0.1:0";
  config.domain = "relay.test";
  config.cert_file = dir + "/server.pem";
  config.key_file = dir + "/server.key";
  auto relay = relayd::Relay::New(config);
  if (!relay) {
    std::fprintf(stderr, "bench_relay: %s\n", relay.error().Text().c_str());
    return 1;
  }
  std::string relay_address = (*relay)->Start().value();

  net::ResolveOverrides resolve = {{"relay.test", relay_address}, {".relay.test", relay_address}};
  auto host = relay::Client::New("https://relay.test", backend_address, crypto::GenerateKeyPair().private_key,
                                 {.extra_ca_file = dir + "/ca.pem", .resolve = resolve})
                  .value();
  Context life = Context::Background().WithCancel();
  std::thread run([&] { host->Run(life); });

  net::ClientOptions member_options;
  member_options.resolve = resolve;
  member_options.extra_ca_file = dir + "/ca.pem";
  member_options.max_idle_per_host = 8;
  net::Client member(member_options);
  bool up = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !up; std::this_thread::sleep_for(20ms)) {
    auto r = member.Do(Context::Background().WithTimeout(5s), {.url = host->PublicURL() + "/hello"});
    up = r && r->status == 200;
  }
  if (!up) {
    std::fprintf(stderr, "bench_relay: the tunnel did not come up\n");
    return 1;
  }

  net::Client direct({.max_idle_per_host = 8});
  Figures through = Measure(member, host->PublicURL(), seconds);
  Figures straight = Measure(direct, "http://" + backend_address, seconds);

  life.Cancel();
  run.join();
  (*relay)->Stop();

  std::printf("through the relay (TLS, tunnel, host): %.0f requests/s, %.1f MiB/s in 1 MiB answers\n",
              through.requests_per_second, through.mib_per_second);
  std::printf("straight to the backend (plain HTTP on loopback): %.0f requests/s, %.1f MiB/s in 1 MiB answers\n",
              straight.requests_per_second, straight.mib_per_second);
  if (through.errors + straight.errors > 0) std::printf("failed requests: %d\n", through.errors + straight.errors);
  std::printf("relay/direct: requests %.3f, 1 MiB transfers %.3f\n",
              through.requests_per_second / straight.requests_per_second,
              through.mib_per_second / straight.mib_per_second);
  return 0;
}
