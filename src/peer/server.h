// The peer content server that every computer of a team runs on port 7700
// of the mesh: pieces and manifests of the files this computer shares, a
// ping, and on the host the coordination endpoints. Every request is first
// mapped to a member through the network's who-is; every file request is
// then held against the share's grants and the version the caller expects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/index.h"
#include "mesh/network.h"
#include "net/request.h"
#include "net/server.h"
#include "peer/host.h"
#include "peer/wire.h"

namespace fwk::peer {

// What Serve returns once Close has ended it.
inline const ErrorId kServerClosed{"peer server closed"};

inline constexpr Clock::duration kReadHeaderTimeout = std::chrono::seconds(20);

struct ServerOptions {
  std::shared_ptr<mesh::Network> net;
  std::shared_ptr<index::Index> index;
  // Only on the host computer.
  std::shared_ptr<peer::Host> host{};
  // Slept before each piece is sent; zero in normal use.
  Clock::duration delay{};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The routes behind the identity gate; good while this server lives.
  net::Handler Handler();
  // Serves `handler` (Handler() when empty) on the listener until Close, or
  // until the listener fails; kServerClosed after Close.
  Status Serve(mesh::MeshListener& listener, net::Handler handler = {});
  // Ends every Serve and connection and waits for their threads. Never from
  // a handler.
  void Close();

  // Piece body bytes written since start.
  int64_t BytesServed() const { return bytes_served_.load(); }

 private:
  class BufferPool;
  struct Serving;

  void piece(net::Request& req, net::ResponseWriter& w);
  void manifest(net::Request& req, net::ResponseWriter& w);
  void ping(net::Request& req, net::ResponseWriter& w);

  const ServerOptions options_;
  std::atomic<int64_t> bytes_served_{0};
  std::unique_ptr<BufferPool> bufs_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::vector<Serving*> serving_;
};

// After each request, logs "peer: <remote> <method> <path> (<duration>)".
net::Handler LogRequests(net::Handler next);

// A duration rounded to the millisecond, as "0s", "12ms", "1.5s", "2m3.004s".
std::string FormatDuration(Clock::duration d);

}  // namespace fwk::peer
