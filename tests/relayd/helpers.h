// What the relay tests share: a CA and a wildcard certificate made by the
// openssl tool, a loopback backend standing in for the coordination server,
// members' HTTP clients that resolve the relay's names to loopback, and the
// relay itself, in this process or as the real program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "crypto/x25519.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "relay/client.h"
#include "relay/protocol.h"
#include "relayd/relay.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/relayd.h"

namespace fwk::relayd::testing {

using namespace std::chrono_literals;

inline const std::string kDomain = "relay.test";

using support::Certs;

// A member, or anyone else on the internet: names under relay.test go to
// the relay's loopback address, and the test CA is trusted.
inline net::ClientOptions MemberOptions(const std::string& relay_address) {
  net::ClientOptions o;
  o.resolve = {{kDomain, relay_address}, {"." + kDomain, relay_address}};
  o.extra_ca_file = Certs::Get().ca;
  o.timeout = 60s;
  return o;
}

inline relay::Options HostOptions(const std::string& relay_address, bool binary_framing = true) {
  return {.extra_ca_file = Certs::Get().ca,
          .resolve = {{kDomain, relay_address}, {"." + kDomain, relay_address}},
          .binary_framing = binary_framing};
}

inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return out;
}

// Stands in for the coordination server: plain routes, and upgrades that
// echo raw bytes or websocket messages.
class Backend {
 public:
  Backend() {
    net::Router r;
    r.Handle("GET", "/hello", [](net::Request&, net::ResponseWriter& w) { w.Send(200, "hello from the backend\n"); });
    r.Handle("", "/echo", [](net::Request& req, net::ResponseWriter& w) {
      w.Header().Set("X-Method", req.method);
      w.Header().Set("X-Target", req.target);
      w.Header().Set("X-Host", req.headers.Get("Host"));
      w.Header().Set("X-Custom", req.headers.Get("X-Custom"));
      std::string type = req.headers.Get("X-Want-Type");
      w.Send(200, req.body, type.empty() ? "application/octet-stream" : type);
    });
    r.Handle("GET", "/bytes", [](net::Request& req, net::ResponseWriter& w) {
      size_t n = std::stoul(req.Query("n").empty() ? "0" : req.Query("n"));
      w.Send(200, Pattern(n, 7), req.Query("type").empty() ? "application/octet-stream" : req.Query("type"));
    });
    r.Handle("GET", "/upgrade", [](net::Request& req, net::ResponseWriter& w) {
      w.Header().Set("X-Upgraded-By", "backend");
      auto s = w.Upgrade(req.headers.Get("Upgrade"));
      if (!s) return;
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = (*s)->ReadSome(req.ctx, buf);
        if (!n || *n == 0) break;
        if (!(*s)->Write(req.ctx.WithTimeout(30s), ByteView(buf.data(), *n))) break;
      }
      (*s)->Close();
    });
    // Writes until the other side hangs up, which a reader of its own sees.
    r.Handle("GET", "/flood", [this](net::Request& req, net::ResponseWriter& w) {
      auto up = w.Upgrade(req.headers.Get("Upgrade"));
      if (!up) return;
      std::shared_ptr<net::Stream> s = std::move(*up);
      // The member says when to start, so the flood meets a stream already
      // open at the member's end rather than the relay's answer to it.
      uint8_t go[1];
      if (auto n = s->ReadSome(req.ctx.WithTimeout(30s), go); !n || *n == 0) return;
      std::thread watch([this, s, ctx = req.ctx] {
        uint8_t buf[1024];
        for (;;) {
          auto n = s->ReadSome(ctx, buf);
          if (!n || *n == 0) break;
        }
        flood_ended_ = true;
        s->Close();
      });
      std::string block(64 * 1024, 'f');
      while (s->Write(req.ctx.WithTimeout(30s), block)) flooded_ += block.size();
      watch.join();
    });
    r.Handle("GET", "/refuse-upgrade",
             [](net::Request&, net::ResponseWriter& w) { w.Send(403, "no upgrades for you\n"); });
    r.Handle("GET", "/ws", [](net::Request& req, net::ResponseWriter& w) {
      auto ws = net::WebSocket::Accept(req, w);
      if (!ws) return;
      for (;;) {
        auto m = ws->Read(req.ctx);
        if (!m || !ws->Write(req.ctx, m->data, m->text)) return;
      }
    });
    server_ = std::make_unique<net::Server>(std::move(r));
    address = server_->ListenTcp("127.0.0.1:0").value_or("");
  }
  ~Backend() { server_->Stop(); }

  std::string address;
  std::atomic<uint64_t> flooded_ = 0;
  std::atomic<bool> flood_ended_ = false;

 private:
  std::unique_ptr<net::Server> server_;
};

inline Config TestConfig(const std::string& listen = "127.0.0.1:0") {
  Config c;
  c.listen = listen;
  c.domain = kDomain;
  c.cert_file = Certs::Get().cert;
  c.key_file = Certs::Get().key;
  return c;
}

// The relay service in this process.
struct LocalRelay {
  std::unique_ptr<Relay> relay;
  std::string address;
  explicit LocalRelay(Config config = TestConfig()) {
    auto r = Relay::New(std::move(config));
    if (!r) return;
    relay = std::move(*r);
    address = relay->Start().value_or("");
  }
};

// A host: the relay client's run loop on a thread, stopped and joined at
// the end.
struct Host {
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  std::unique_ptr<relay::Client> client;
  Context ctx = Context::Background().WithCancel();
  std::thread thread;

  // `binary_framing` false: a host from before the binary framing.
  Host(const std::string& relay_address, const std::string& backend, bool binary_framing = true,
       std::string relay_url = "https://relay.test") {
    client =
        relay::Client::New(relay_url, backend, keys.private_key, HostOptions(relay_address, binary_framing)).value();
    thread = std::thread([this] { client->Run(ctx); });
  }
  ~Host() { Stop(); }
  void Stop() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::string Fingerprint() const { return proto::Fingerprint(proto::MachineKeyText(keys.public_key)); }
  std::string PublicURL() const { return client->PublicURL(); }
};

// Writes `out` while reading as many bytes back, so that neither side waits
// on a full buffer.
inline std::string Exchange(net::Stream& s, const std::string& out, size_t want) {
  auto writer = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < out.size(); at += 100000) {
      if (!s.Write(Context::Background().WithTimeout(30s), std::string_view(out).substr(at, 100000))) return false;
    }
    return true;
  });
  std::string in;
  std::vector<uint8_t> buf(64 * 1024);
  while (in.size() < want) {
    auto n = s.ReadSome(Context::Background().WithTimeout(30s), buf);
    if (!n || *n == 0) break;
    in.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_TRUE(writer.get());
  return in;
}

// Polls the team's public URL until the tunnel answers.
inline bool WaitReachable(net::Client& member, const std::string& public_url, Clock::duration limit = 30s) {
  return support::Eventually(
      [&] {
        auto r = member.Do(Context::Background().WithTimeout(5s), {.url = public_url + "/hello"});
        return r && r->status == 200;
      },
      limit);
}

// The real fwk-relayd; Address() waits for the line that names where it
// serves.
class RelayProcess {
 public:
  RelayProcess(const std::string& log, const std::string& listen = "127.0.0.1:0",
               std::vector<std::string> more = {})
      : process_("fwk-relayd", Args(listen, std::move(more)), {}, log) {}
  std::string Address(Clock::duration limit = 30s) {
    std::string address;
    support::Eventually([&] { return !(address = support::RelayAddress(process_.Output())).empty(); }, limit);
    return address;
  }
  support::Process& process() { return process_; }

 private:
  static std::vector<std::string> Args(const std::string& listen, std::vector<std::string> more) {
    std::vector<std::string> args{"--listen", listen, "--domain", kDomain, "--cert", Certs::Get().cert,
                                  "--key",    Certs::Get().key};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  support::Process process_;
};

}  // namespace fwk::relayd::testing
