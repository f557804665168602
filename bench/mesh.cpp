// The team network's data plane on loopback, and the small programs that
// measure an SSH tunnel the same way (bench/mesh.sh drives both).
//
//   bench_mesh transfer BYTES   one mesh connection, BYTES one way, then a
//                               one-byte answer: prints "ours MB/s"
//   bench_mesh latency N        N fresh connections, Dial to the first byte
//                               of an answer: prints median and p90 in ms
//   bench_mesh sink ADDR        a TCP server: reads each connection to its
//                               end, then answers one byte
//   bench_mesh source ADDR BYTES
//                               sends BYTES to a sink, waits for the answer:
//                               prints "tcp MB/s"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "mesh/node.h"
#include "net/dial.h"
#include "net/listener.h"
#include "net/stream.h"

namespace {

using namespace fwk;
using namespace std::chrono_literals;

// Every failure ends the whole process with status 1, including failures inside the server
// threads, so a run either prints its figures or exits nonzero.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_mesh: %s\n", what.c_str());
  std::exit(1);
}

// Elapsed time since `since` on `Clock`, in seconds as a double.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each call makes a new ten-minute deadline. Because a fresh one is taken for every Write or
// ReadSome, the limit bounds each call and not the whole transfer.
Context Limit() { return Context::Background().WithTimeout(10min); }

// Writes `total` bytes of 'v' in chunks of at most 1 MiB. For example, 2.5 MiB goes out as 1 MiB,
// 1 MiB, then 0.5 MiB. It then half-closes so the reader's Drain sees the end of the stream and
// answers.
void SendBytes(net::Stream& stream, uint64_t total) {
  std::vector<uint8_t> buf(1 << 20, 'v');
  while (total > 0) {
    size_t n = std::min<uint64_t>(total, buf.size());
    if (!stream.Write(Limit(), ByteView(buf.data(), n))) Die("send failed");
    total -= n;
  }
  stream.CloseWrite();
}

// Reads to the end, then answers one byte.
uint64_t Drain(net::Stream& stream) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  for (;;) {
    auto n = stream.ReadSome(Limit(), buf);
    // A read error stops the loop just as end of stream does, so `got` can come up short. Transfer
    // compares it to the bytes sent; Sink does not.
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)stream.Write(Limit(), std::string_view("k"));
  return got;
}

// The timed runs stop here rather than after SendBytes, so their figure covers the bytes reaching
// the reader, not just the local send buffers.
void WaitAnswer(net::Stream& stream) {
  uint8_t one[1];
  if (!net::ReadFull(Limit(), stream, one)) Die("no answer");
}

// Holds a coordination server and two nodes in one temporary directory. The constructor must start
// `control` before calling Up, which registers through it. The destructor closes the nodes before
// the server.
struct Pair {
  std::filesystem::path dir;
  std::unique_ptr<control::Control> control;
  std::shared_ptr<mesh::Node> host, member;

  Pair() {
    std::string pattern = "/tmp/fwk-bench-mesh-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    // `offline_derp` is set so the server starts without reaching any outside relay map.
    auto c = control::Start(Context::Background(), {.data_dir = (dir / "control").string(), .offline_derp = true});
    if (!c) Die(c.error().Text());
    control = std::move(*c);
    host = Up("host", "owner");
    member = Up("member", "member");
  }
  ~Pair() {
    member->Close();
    host->Close();
    control->Close();
    std::filesystem::remove_all(dir);
  }
  // Each node gets its own user and a pre-auth key valid for ten minutes, and joins with `direct`
  // set. Its state lives in a subdirectory named after it.
  std::shared_ptr<mesh::Node> Up(const std::string& name, const std::string& user) {
    auto ctx = Context::Background().WithTimeout(60s);
    auto u = control->EnsureUser(ctx, user);
    if (!u) Die(u.error().Text());
    auto key = control->CreatePreAuthKey(ctx, u->id, 10min);
    if (!key) Die(key.error().Text());
    auto n = mesh::Up(ctx, {.state_dir = (dir / name).string(), .hostname = name,
                            .control_url = control->HTTPBase(), .direct = true, .auth_key = key->key});
    if (!n) Die(n.error().Text());
    return *n;
  }
};

// The server thread accepts exactly one connection and drains it. Timing starts after Dial, so the
// handshake is excluded. The join comes after the timing, so thread shutdown is not counted
// either.
void Transfer(uint64_t bytes) {
  Pair pair;
  auto listener = pair.host->Listen(":7700");
  if (!listener) Die(listener.error().Text());
  std::thread server([&] {
    auto a = (*listener)->Accept(Context::Background().WithTimeout(60s));
    if (!a) Die(a.error().Text());
    uint64_t got = Drain(**a);
    // A short count here means the stream ended early or failed, and the whole run is abandoned.
    if (got != bytes) Die("received " + std::to_string(got) + " bytes");
  });
  auto stream = pair.member->Dial(Context::Background().WithTimeout(30s), pair.host->IPv4() + ":7700");
  if (!stream) Die(stream.error().Text());
  auto start = Clock::now();
  SendBytes(**stream, bytes);
  WaitAnswer(**stream);
  double secs = Seconds(start);
  server.join();
  std::printf("mesh path: %s\n", pair.member->PathTo(Context::Background(), pair.host->IPv4()).c_str());
  std::printf("ours %.1f MB/s (%.2f s for %llu bytes)\n", double(bytes) / secs / 1e6, secs,
              static_cast<unsigned long long>(bytes));
}

// Each of the `n` connections is opened fresh and sends one byte, and the server answers each with
// one byte. Two figures are taken per connection: Dial alone, and Dial through the answer's
// arrival.
void Latency(int n) {
  Pair pair;
  auto listener = pair.host->Listen(":7700");
  if (!listener) Die(listener.error().Text());
  std::thread server([&] {
    for (int i = 0; i < n; ++i) {
      auto a = (*listener)->Accept(Context::Background().WithTimeout(60s));
      if (!a) Die(a.error().Text());
      uint8_t req[1];
      if (net::ReadFull(Limit(), **a, req)) (void)(*a)->Write(Limit(), std::string_view("a"));
    }
  });
  std::vector<double> ms, dial_ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto stream = pair.member->Dial(Context::Background().WithTimeout(30s), pair.host->IPv4() + ":7700");
    if (!stream) Die(stream.error().Text());
    dial_ms.push_back(Seconds(start) * 1e3);
    if (!(*stream)->Write(Limit(), std::string_view("q"))) Die("send failed");
    WaitAnswer(**stream);
    ms.push_back(Seconds(start) * 1e3);
  }
  server.join();
  std::sort(ms.begin(), ms.end());
  std::sort(dial_ms.begin(), dial_ms.end());
  // Median is the element at size/2 of the sorted times and p90 the element at size*9/10. For n =
  // 20 these are indexes 10 and 18.
  std::printf("Dial alone (handshake and port request): median %.3f ms\n", dial_ms[dial_ms.size() / 2]);
  std::printf("dial to first answer byte, %d fresh connections: median %.3f ms, p90 %.3f ms\n", n, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10]);
}

// The bound address is printed and flushed at once so a driving script can read it before any
// connection arrives. The accept loop never returns.
void Sink(const std::string& address) {
  auto l = net::Listener::Tcp(address);
  if (!l) Die(l.error().Text());
  std::printf("%s\n", l->Address().c_str());
  std::fflush(stdout);
  for (;;) {
    auto c = l->Accept(Context::Background());
    if (!c) Die(c.error().Text());
    // The shared_ptr moves the stream's ownership into the detached thread, so each connection
    // lives as long as its Drain.
    std::thread([stream = std::shared_ptr<net::Stream>(net::SocketStream(c->first, c->second))] {
      Drain(*stream);
    }).detach();
  }
}

// Plain TCP with the same SendBytes and WaitAnswer as Transfer, so the "tcp" and "ours" figures
// measure the same exchange.
void Source(const std::string& address, uint64_t bytes) {
  auto fd = net::DialTcp(Context::Background().WithTimeout(30s), address);
  if (!fd) Die(fd.error().Text());
  auto stream = net::SocketStream(*fd, address);
  auto start = Clock::now();
  SendBytes(*stream, bytes);
  WaitAnswer(*stream);
  double secs = Seconds(start);
  std::printf("tcp %.1f MB/s (%.2f s for %llu bytes)\n", double(bytes) / secs / 1e6, secs,
              static_cast<unsigned long long>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Arguments are matched by exact count. `stoull` and `stoi` throw on non-numeric text.
  if (args.size() == 2 && args[0] == "transfer") Transfer(std::stoull(args[1]));
  else if (args.size() == 2 && args[0] == "latency") Latency(std::stoi(args[1]));
  else if (args.size() == 2 && args[0] == "sink") Sink(args[1]);
  else if (args.size() == 3 && args[0] == "source") Source(args[1], std::stoull(args[2]));
  else Die("usage: transfer BYTES | latency N | sink ADDR | source ADDR BYTES");
  return 0;
}
