// The public relay service. On its own domain it takes registrations: a host
// sends its coordination server's key, answers a nonce with a proof that it
// holds the private half, and gets a tunnel URL with a token only it knows.
// On <fingerprint>.<domain> it serves the team through that tunnel, and the
// tunnel itself at kTunnelPath. Nothing a host or member sends is trusted:
// bodies, messages, streams, requests, buffers and waits all have limits.
//
// Every connection and tunnel is a coroutine on one event-loop thread, so an
// idle tunnel costs its socket and buffers, never a thread.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "crypto/tls.h"
#include "crypto/x25519.h"
#include "net/request.h"
#include "relayd/config.h"
#include "relayd/io.h"
#include "relayd/region.h"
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
  // Closes every tunnel and connection and waits for the event loop to
  // finish with them.
  void Stop();

  const crypto::PublicKey& ProxyKey() const { return keys_.public_key; }
  bool HasTunnel(const std::string& fingerprint);
  const Region& RegionEndpoint() const { return region_; }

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
  // A member's or host's connection as the connection limit sees it.
  struct Conn {
    std::function<void()> close;
    // Since when it has waited for a request head; nullopt inside one.
    std::optional<Clock::time_point> waiting_since;
  };
  // An answer the relay makes itself.
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> fields{};
  };
  class Connection;

  Relay(Config config, std::shared_ptr<const crypto::TlsContext> tls);
  Task<> Accept();
  // Makes room under max_conns; false when the newcomer must go.
  bool Admit();
  Task<> Serve(asio::ip::tcp::socket socket);
  Reply HandleApi(const net::Request& req);
  Reply HandleInit(const net::Request& req);
  Reply HandleVerify(const net::Request& req);
  // The tunnel's token, checked and used up.
  bool TakeToken(const std::string& fingerprint, const std::string& token);
  // Serves a tunnel until it ends; `conn` is its entry in conns_.
  Task<> RunTunnel(uint64_t conn, std::string fingerprint, std::shared_ptr<Tunnel> tunnel, std::string from);
  std::shared_ptr<Tunnel> FindTunnel(const std::string& fingerprint);
  // Drops registrations past their time; under mu_.
  void Purge(Clock::time_point now);
  // At most one line a minute per kind of limit.
  void LogLimit(const std::string& what);

  const Config config_;
  crypto::KeyPair keys_;
  std::string proxy_key_text_;
  std::shared_ptr<const crypto::TlsContext> tls_;

  // Registration state; also read from other threads (HasTunnel).
  std::mutex mu_;
  std::map<std::string, std::vector<PendingInit>> inits_;
  size_t init_count_ = 0;
  std::map<std::string, Verified> verified_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  Clock::time_point last_purge_{};

  // The rest belongs to the event loop.
  Buffered buffered_;
  Region region_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t next_conn_ = 1;
  std::map<std::string, Clock::time_point> limit_logged_;
  std::thread thread_;
  std::promise<void> ran_out_;
  // Last, so that coroutines still suspended are destroyed first.
  asio::io_context io_{1};
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace fwk::relayd
