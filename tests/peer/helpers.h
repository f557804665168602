// Computers of a team on one machine, over the loopback network or the real
// overlay (a coordination server and one node per computer), each able to
// run a peer server on port 7700; shares in temporary folders; requests made
// through the requesting computer's own network.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "control/control.h"
#include "index/index.h"
#include "mesh/loopback.h"
#include "mesh/node.h"
#include "net/client.h"
#include "peer/client.h"
#include "peer/host.h"
#include "peer/server.h"
#include "support/eventually.h"
#include "support/files.h"

namespace fwk::peer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;

inline Context Limit(Clock::duration d = 60s) { return Context::Background().WithTimeout(d); }

using support::Eventually;
using support::Pattern;
using support::Spit;
using support::TempDir;

enum class Kind { kLoopback, kOverlay };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kLoopback ? "Loopback" : "Overlay";
}

// A random 127.x.y.0/24 for one test, so tests running side by side never
// meet on an address.
inline std::string LoopbackSubnet() {
  std::random_device rd;
  return "127." + std::to_string(10 + rd() % 240) + "." + std::to_string(1 + rd() % 254) + ".";
}

// The computers of one team, named by their members' slugs; the first is
// the oldest (the host's).
class Team {
 public:
  Team(Kind kind, std::vector<std::string> slugs) : kind_(kind) {
    if (kind == Kind::kLoopback) {
      subnet_ = LoopbackSubnet();
      std::vector<mesh::LoopbackPeer> table;
      for (size_t k = 0; k < slugs.size(); ++k) {
        table.push_back(
            {.ip = subnet_ + std::to_string(k + 1),
             .identity = {.member = slugs[k], .device = slugs[k] + "-computer", .node_id = std::to_string(k + 1)}});
      }
      for (const auto& p : table) {
        auto net = mesh::Loopback::Start({.self_ip = p.ip, .peers = table});
        if (!net) throw std::runtime_error(net.error().Text());
        nets_[p.identity.member] = *net;
      }
      return;
    }
    control::Config cfg{.data_dir = (dir_.path / "control").string(), .offline_derp = true};
    auto c = control::Start(Context::Background(), cfg);
    if (!c) throw std::runtime_error("start control: " + c.error().Text());
    control_ = std::move(*c);
    auto key = control::LoadOrCreateNoiseKey(cfg.NoiseKeyPath());
    std::string fingerprint = control::Fingerprint(crypto::PublicKeyOf(*key));
    for (size_t k = 0; k < slugs.size(); ++k) {
      auto user = control_->EnsureUser(Limit(), slugs[k]);
      if (!user) throw std::runtime_error(user.error().Text());
      auto auth = control_->CreatePreAuthKey(Limit(), user->id, 10min);
      if (!auth) throw std::runtime_error(auth.error().Text());
      mesh::UpOptions o{.state_dir = (dir_.path / slugs[k]).string(),
                        .hostname = slugs[k] + "-computer",
                        .control_url = control_->HTTPBase(),
                        .direct = k == 0,
                        .fingerprint = k == 0 ? "" : fingerprint,
                        .auth_key = auth->key};
      auto node = mesh::Up(Limit(), o);
      if (!node) throw std::runtime_error("up " + slugs[k] + ": " + node.error().Text());
      nets_[slugs[k]] = *node;
    }
  }
  ~Team() {
    for (auto& [slug, net] : nets_) net->Close();
  }

  std::shared_ptr<mesh::Network> Net(const std::string& slug) { return nets_.at(slug); }
  std::string IP(const std::string& slug) { return nets_.at(slug)->IPv4(); }
  std::string Addr(const std::string& slug) { return PeerAddress(IP(slug)); }
  Kind kind() const { return kind_; }
  // An address in the loopback team's subnet that no computer holds.
  std::string Stranger() const { return subnet_ + "200"; }

 private:
  Kind kind_;
  TempDir dir_;
  std::string subnet_;
  std::unique_ptr<control::Control> control_;
  std::map<std::string, std::shared_ptr<mesh::Network>> nets_;
};

// A peer server (or any handler) on a computer's port 7700, served from its
// own thread until destroyed.
class Running {
 public:
  Running(std::shared_ptr<mesh::Network> network, std::shared_ptr<index::Index> index,
          std::shared_ptr<Host> host = nullptr, Clock::duration delay = {}, net::Handler handler = {})
      : server_(ServerOptions{.net = network, .index = std::move(index), .host = std::move(host), .delay = delay}) {
    auto l = network->Listen(":7700");
    if (!l) throw std::runtime_error("listen: " + l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this, handler = std::move(handler)] { result_ = server_.Serve(*listener_, handler); });
  }
  // Any handler, behind no gate, for client tests.
  static std::unique_ptr<Running> Stub(std::shared_ptr<mesh::Network> network, net::Handler handler) {
    return std::make_unique<Running>(std::move(network), nullptr, nullptr, Clock::duration{}, std::move(handler));
  }
  ~Running() { Stop(); }
  void Stop() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return server_; }
  const Status& result() const { return result_; }

 private:
  Server server_;
  std::unique_ptr<mesh::MeshListener> listener_;
  std::thread thread_;
  Status result_;
};

// An owner's share in a temporary folder, indexed.
struct Shared {
  TempDir dir;
  std::shared_ptr<index::Index> index = std::make_shared<index::Index>();
  team::Share share;

  explicit Shared(std::string owner, std::vector<std::string> grants = {"team"}, std::string id = "share-1") {
    share = {.id = std::move(id),
             .name = "Footage",
             .owner = std::move(owner),
             .root = dir.path.string(),
             .grants = std::move(grants),
             .created = Now()};
  }
  // Writes the file and indexes the share again; the file's entry.
  team::FileEntry Add(const std::string& rel, ByteView bytes) {
    Spit(dir.path / rel, bytes);
    auto set = index->Set(share);
    if (!set) throw std::runtime_error(set.error().Text());
    auto files = index->Share(share.id);
    for (const auto& f : files->files) {
      if (f.path == rel) return f;
    }
    throw std::runtime_error("not indexed: " + rel);
  }
};

// A request from one computer, through its own network.
inline Result<net::ClientResponse> Get(Client& from, const std::string& url, std::string method = "GET",
                                       std::string body = "") {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.body = std::move(body);
  req.max_body = 4 * MiB;
  return from.HTTP().Do(Limit(), std::move(req));
}

}  // namespace fwk::peer::testing
