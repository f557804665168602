// A team on this machine for the mesh tests: a real coordination server
// (SQLite, Unix admin socket, loopback listener) in a temporary folder, keys
// for members, nodes with their own state folders, and small servers that
// answer on mesh ports.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "control/control.h"
#include "mesh/node.h"
#include "support/eventually.h"
#include "support/files.h"

namespace fwk::mesh::testing {

using namespace std::chrono_literals;

inline Context Limit(Clock::duration d = 60s) { return Context::Background().WithTimeout(d); }

struct Team {
  support::TempDir dir{"fwk-mesh"};
  std::string region;
  std::unique_ptr<control::Control> control;
  std::string fingerprint;

  // `relay_region`: the relay whose region the map names, if any.
  explicit Team(std::string relay_region = "") : region(std::move(relay_region)) { Restart(); }

  void Restart() {
    control.reset();
    control::Config cfg{.data_dir = (dir.path / "control").string(), .offline_derp = true, .relay_region = region};
    if (control_addr.empty()) {
      auto addr = control::FreeLoopbackAddr();
      control_addr = addr ? *addr : "";
    }
    cfg.listen_addr = control_addr;
    auto c = control::Start(Context::Background(), cfg);
    if (!c) throw std::runtime_error("start control: " + c.error().Text());
    control = std::move(*c);
    auto key = control::LoadOrCreateNoiseKey(cfg.NoiseKeyPath());
    fingerprint = control::Fingerprint(crypto::PublicKeyOf(*key));
  }

  std::string Key(const std::string& member, Clock::duration life = 10min) {
    auto user = control->EnsureUser(Limit(), member);
    if (!user) throw std::runtime_error(user.error().Text());
    auto key = control->CreatePreAuthKey(Limit(), user->id, life);
    if (!key) throw std::runtime_error(key.error().Text());
    return key->key;
  }

  std::string State(const std::string& name) const { return (dir.path / name).string(); }

  UpOptions Host(const std::string& name, std::string key = "") const {
    return {.state_dir = State(name), .hostname = name, .control_url = control->HTTPBase(), .direct = true,
            .auth_key = std::move(key)};
  }
  UpOptions Member(const std::string& name, std::string key = "") const {
    return {.state_dir = State(name), .hostname = name, .control_url = control->HTTPBase(), .direct = false,
            .fingerprint = fingerprint, .auth_key = std::move(key)};
  }

  std::string control_addr;
};

inline std::shared_ptr<Node> MustUp(const UpOptions& o) {
  auto n = Up(Limit(), o);
  if (!n) throw std::runtime_error("up " + o.hostname + ": " + n.error().Text());
  return *n;
}

// Everything the peer sends until it ends its direction.
inline Result<std::string> ReadToEnd(const Context& ctx, net::Stream& stream) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = stream.ReadSome(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Writes `msg`, ends our direction, and reads until the peer ends its own.
inline Result<std::string> Exchange(net::Stream& stream, const std::string& msg) {
  Context ctx = Limit(40s);
  if (auto s = stream.Write(ctx, msg); !s) return Fail(s.error());
  stream.CloseWrite();
  return ReadToEnd(ctx, stream);
}

// Answers every connection on a mesh port with "<member>:" and the bytes it
// got, and remembers who called.
class EchoServer {
 public:
  EchoServer(Network& net, uint16_t port) : net_(net) {
    auto l = net.Listen(":" + std::to_string(port));
    if (!l) throw std::runtime_error("listen: " + l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    listener_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::vector<std::string> Callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }
  // What each connection brought before it ended.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Loop() {
    for (;;) {
      auto a = listener_->Accept(Context::Background());
      if (!a) return;
      auto who = net_.WhoIs(Limit(3s), (*a)->RemoteAddress());
      {
        std::lock_guard lock(mu_);
        callers_.push_back(who ? who->member + "/" + who->device : "?" + who.error().Text());
      }
      std::string prefix = who ? who->member + ":" : "?:";
      conns_.emplace_back([this, stream = std::shared_ptr<net::Stream>(std::move(*a)), prefix] {
        Context ctx = Limit(60s);
        std::string got = ReadToEnd(ctx, *stream).value_or("");
        {
          std::lock_guard lock(mu_);
          received_.push_back(got);
        }
        (void)stream->Write(ctx, prefix + got);
      });
    }
  }

  Network& net_;
  std::unique_ptr<MeshListener> listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> callers_;
  std::vector<std::string> received_;
};

// Dials and exchanges one message.
inline Result<std::string> Call(Network& net, const std::string& address, const std::string& msg) {
  auto stream = net.Dial(Limit(40s), address);
  if (!stream) return Fail(stream.error());
  return Exchange(**stream, msg);
}

using support::Eventually;

}  // namespace fwk::mesh::testing
