// A member reading another member's bytes through the relay region against
// the same read over a direct link, both end to end encrypted (Noise between
// the nodes), and the bytes that passed the host's coordination server
// meanwhile.
//   bench_region CERT_DIR [MIB]
// CERT_DIR holds server.pem and server.key for relay.test and *.relay.test,
// and ca.pem; bench/region.sh makes them.
//
// Members reach the coordination server through a counting forwarder, which
// stands for the host's line: every byte of theirs that the host's computer
// carries passes it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "control/control.h"
#include "mesh/node.h"
#include "net/dial.h"
#include "net/listener.h"
#include "relayd/relay.h"

using namespace fwk;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_region: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

Context Limit(Clock::duration d = 60s) { return Context::Background().WithTimeout(d); }

// Passes connections on to `target` and counts their bytes, both ways.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::string target)
      : target_(std::move(target)), listener_(Must(net::Listener::Tcp("127.0.0.1:0"), "listen")) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_.Accept(life_);
        if (!c) return;
        auto fd = net::DialTcp(Limit(10s), target_);
        if (!fd) continue;
        std::shared_ptr<net::Stream> a = net::SocketStream(c->first), b = net::SocketStream(*fd);
        pumps_.emplace_back([this, a, b] { Pump(*a, *b); });
        pumps_.emplace_back([this, a, b] { Pump(*b, *a); });
      }
    });
  }
  ~CountingForwarder() { life_.Cancel(); }  // the process ends with the bench
  std::string Address() const { return listener_.Address(); }
  uint64_t Bytes() const { return bytes_; }

 private:
  void Pump(net::Stream& from, net::Stream& to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from.ReadSome(Context::Background(), buf);
      if (!n || *n == 0 || !to.Write(Context::Background(), ByteView(buf.data(), *n))) break;
      bytes_ += *n;
    }
    from.Close();
    to.Close();
  }
  std::string target_;
  net::Listener listener_;
  Context life_ = Context::Background().WithCancel();
  std::atomic<uint64_t> bytes_ = 0;
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// Answers each connection on mesh port 7700 with as many bytes as its first
// eight ask for.
void Serve(mesh::Network& net) {
  auto l = Must(net.Listen(":7700"), "listen 7700");
  std::thread([l = std::shared_ptr<mesh::MeshListener>(std::move(l))] {
    for (;;) {
      auto s = l->Accept(Context::Background());
      if (!s) return;
      std::thread([s = std::shared_ptr<net::Stream>(std::move(*s))] {
        uint8_t want[8];
        if (!net::ReadFull(Limit(), *s, want)) return;
        uint64_t n = 0;
        for (uint8_t b : want) n = n << 8 | b;
        std::vector<uint8_t> block(256 * 1024, 'x');
        while (n > 0) {
          size_t k = std::min<uint64_t>(n, block.size());
          if (!s->Write(Limit(), ByteView(block.data(), k))) return;
          n -= k;
        }
        s->CloseWrite();
      }).detach();
    }
  }).detach();
}

// MiB/s of one read of `bytes` from `address`.
double Read(mesh::Network& net, const std::string& address, uint64_t bytes) {
  auto start = Clock::now();
  auto s = Must(net.Dial(Limit(), address), "dial " + address);
  uint8_t want[8];
  for (int i = 0; i < 8; ++i) want[i] = uint8_t(bytes >> (56 - 8 * i));
  if (!s->Write(Limit(), ByteView(want, 8))) Die("write");
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    auto n = s->ReadSome(Limit(), buf);
    if (!n || *n == 0) Die("read from " + address + " ended after " + std::to_string(got) + " bytes");
    got += *n;
  }
  return double(bytes) / (1 << 20) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: bench_region CERT_DIR [MIB]");
  std::string certs = argv[1];
  uint64_t bytes = uint64_t(argc > 2 ? std::atoi(argv[2]) : 256) << 20;

  relayd::Config rc;
  rc.listen = "127.0.0.1:0";
  rc.domain = "relay.test";
  rc.cert_file = certs + "/server.pem";
  rc.key_file = certs + "/server.key";
  auto relay = Must(relayd::Relay::New(rc), "relay");
  std::string relay_address = Must(relay->Start(), "relay start");
  mesh::HttpSettings http{.resolve = {{"relay.test", relay_address}, {".relay.test", relay_address}},
                          .extra_ca_file = certs + "/ca.pem"};

  char tmpl[] = "/tmp/fwk-bench-region-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  std::filesystem::path dir = tmpl;
  control::Config cc{.data_dir = (dir / "control").string(), .offline_derp = true,
                     .relay_region = "https://relay.test"};
  auto ctl = Must(control::Start(Context::Background(), cc), "control");
  auto noise = Must(control::LoadOrCreateNoiseKey(cc.NoiseKeyPath()), "key");
  std::string fingerprint = control::Fingerprint(crypto::PublicKeyOf(noise));
  CountingForwarder host_line(ctl->ListenAddr());

  auto key = [&](const std::string& who) {
    auto u = Must(ctl->EnsureUser(Limit(), who), "user");
    return Must(ctl->CreatePreAuthKey(Limit(), u.id, 10min), "key").key;
  };
  auto host = Must(mesh::Up(Limit(), {.state_dir = (dir / "host").string(), .hostname = "host",
                                      .control_url = ctl->HTTPBase(), .direct = true, .auth_key = key("host")}),
                   "host");
  auto member = [&](const std::string& name, std::vector<std::string> advertise) {
    return Must(mesh::Up(Limit(), {.state_dir = (dir / name).string(),
                                   .hostname = name,
                                   .control_url = "http://" + host_line.Address(),
                                   .fingerprint = fingerprint,
                                   .auth_key = key(name),
                                   .listen_address = "127.0.0.1:0",
                                   .advertise = std::move(advertise),
                                   .http = http}),
                name);
  };
  auto reader = member("reader", {});
  auto near = member("near", {});
  // Reports an endpoint nobody answers on: no direct route to it.
  auto far = member("far", {"127.0.0.1:1"});
  Serve(*near);
  Serve(*far);
  for (auto& n : {near, far}) {
    auto until = Clock::now() + 30s;
    while (!reader->PeerOnline(Limit(), n->IPv4())) {
      if (Clock::now() > until) Die("peer never came online");
      std::this_thread::sleep_for(100ms);
    }
  }

  Read(*reader, near->IPv4() + ":7700", 8 << 20);  // warm up both paths
  Read(*reader, far->IPv4() + ":7700", 8 << 20);
  double direct = Read(*reader, near->IPv4() + ":7700", bytes);
  uint64_t before = host_line.Bytes();
  uint64_t region_before = relay->RegionEndpoint().BytesSpliced();
  double region = Read(*reader, far->IPv4() + ":7700", bytes);
  uint64_t through_host = host_line.Bytes() - before;
  if (reader->PathTo(Limit(), far->IPv4()) != "relay") Die("the far member was not reached through a relay");
  // The region counts a link once it ends; the read's own ends here.
  std::this_thread::sleep_for(500ms);
  std::printf("member to member, %llu MiB, both end to end encrypted:\n", (unsigned long long)(bytes >> 20));
  std::printf("  direct:                     %8.1f MiB/s\n", direct);
  std::printf("  through the relay region:   %8.1f MiB/s\n", region);
  std::printf("  bytes through the host's server during the region read: %llu (control traffic only)\n",
              (unsigned long long)through_host);
  std::printf("  bytes the region spliced so far: %llu\n",
              (unsigned long long)(relay->RegionEndpoint().BytesSpliced() - region_before));
  std::printf("%.2f\n", region / direct);
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}
