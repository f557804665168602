// The public relay service. On its own domain it takes registrations: a host
// sends its coordination server's key, answers a nonce with a proof that it
// holds the private half, and gets a tunnel URL with a token only it knows.
// On <fingerprint>.<domain> it serves the team through that tunnel, and the
// tunnel itself at kTunnelPath. Nothing a host or member sends is trusted:
// bodies, messages, streams, requests and waits all have limits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "crypto/x25519.h"
#include "net/server.h"
#include "relayd/config.h"
#include "relayd/tunnel.h"

namespace fwk::relayd {

// On a team's host name; the coordination server has nothing there.
inline constexpr std::string_view kTunnelPath = "/_relay/tunnel";

class Relay {
 public:
  // Loads the certificate and makes the relay's X25519 key for this run.
  static Result<std::unique_ptr<Relay>> New(Config config);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Serves on the configured address; returns the bound "ip:port".
  Result<std::string> Start();
  // Ends every tunnel and connection and waits for their threads.
  void Stop();

  const crypto::PublicKey& ProxyKey() const { return keys_.public_key; }
  bool HasTunnel(const std::string& fingerprint);

 private:
  struct PendingInit {
    std::string key_text;
    crypto::PublicKey key{};
    std::string nonce;
    Clock::time_point expires;
  };
  struct Verified {
    std::string token;
    Clock::time_point expires;
  };

  Relay(Config config, net::TlsServerConfig tls);
  void Handle(net::Request& req, net::ResponseWriter& w);
  void HandleApi(net::Request& req, net::ResponseWriter& w);
  void HandleInit(net::Request& req, net::ResponseWriter& w);
  void HandleVerify(net::Request& req, net::ResponseWriter& w);
  void HandleTunnel(const std::string& fingerprint, net::Request& req, net::ResponseWriter& w);
  void HandleTeam(const std::string& fingerprint, net::Request& req, net::ResponseWriter& w);
  void HandlePlain(Tunnel& tunnel, net::Request& req, net::ResponseWriter& w);
  void HandleUpgrade(Tunnel& tunnel, net::Request& req, net::ResponseWriter& w);
  // Drops registrations past their time; under mu_.
  void Purge(Clock::time_point now);

  const Config config_;
  crypto::KeyPair keys_;
  std::string proxy_key_text_;
  std::unique_ptr<net::Server> server_;

  std::mutex mu_;
  std::map<std::string, std::vector<PendingInit>> inits_;
  size_t init_count_ = 0;
  std::map<std::string, Verified> verified_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  Clock::time_point last_purge_{};
};

}  // namespace fwk::relayd
