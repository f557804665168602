// The host's side of the public relay: it registers the coordination
// server's key with the relay, keeps a websocket tunnel up, and answers what
// comes down it by talking to the coordination server on loopback. The relay
// is not trusted with the team's traffic: the coordination server's Noise
// channel passes through it untouched.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_group.h"
#include "crypto/x25519.h"
#include "net/client.h"
#include "net/dial.h"
#include "net/stream.h"
#include "net/websocket.h"
#include "relay/protocol.h"

namespace fwk::relay {

struct Options {
  // Trusted for the relay besides the system store.
  std::string extra_ca_file{};
  // Name resolution decided by the caller (tests point the relay at loopback).
  net::ResolveOverrides resolve{};
  // Offer the tunnel's binary framing; the relay decides.
  bool binary_framing = true;
};

// Retry delays of the run loop: 2 s doubling to 60 s, back to 2 s after a
// tunnel that lived over a minute.
class Backoff {
 public:
  // The wait before the next try; `tunnel_lived` is how long the tunnel was
  // up, when the try got that far.
  Clock::duration Next(std::optional<Clock::duration> tunnel_lived);

 private:
  Clock::duration delay_ = std::chrono::seconds(2);
};

// "2s", "1m0s": durations as the log lines show them.
std::string FormatDelay(Clock::duration d);

class Client {
 public:
  // Nothing is sent yet. `target` is the coordination server's loopback
  // "127.0.0.1:port".
  static Result<std::unique_ptr<Client>> New(std::string_view relay_url, std::string target,
                                             const crypto::PrivateKey& noise, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "https://<fingerprint>.<domain>".
  std::string PublicURL() const;
  // Registers and keeps the tunnel up until ctx ends; every failure is
  // logged and retried. Returns with every thread it started joined.
  void Run(const Context& ctx);

  const std::string& Domain() const { return domain_; }

  // The protocol's steps, public so that tests drive them one at a time.
  Status postJSON(const Context& ctx, std::string_view path, const json::Ordered& request, json::Value& answer);
  // Returns the tunnel URL.
  Result<std::string> registerHost(const Context& ctx);
  // Until the tunnel fails or ctx ends; request tasks it started may still
  // be finishing (Run and the destructor wait for them).
  Status runTunnel(const Context& ctx, const std::string& tunnel_url);
  TunnelResponse forward(const Context& ctx, const TunnelRequest& req);

  struct Tunnel;
  struct Stream;

 private:
  Client(std::string relay_url, std::string domain, std::string target, const crypto::PrivateKey& noise,
         Options options);

  Status send(Tunnel& tunnel, std::string_view type, const json::Ordered& payload);
  Status sendFrame(Tunnel& tunnel, std::string_view frame);
  void handleRequest(const std::shared_ptr<Tunnel>& tunnel, const Context& ctx, const TunnelRequest& req);
  void handleStreamOpen(const std::shared_ptr<Tunnel>& tunnel, const TunnelRequest& req);
  void handleStreamData(Tunnel& tunnel, const json::Value& data);
  void handleStreamClose(const json::Value& data);
  void handleFrame(Tunnel& tunnel, std::string_view message);
  // Bytes from the relay for the coordination server, whichever framing
  // brought them.
  void deliver(Tunnel& tunnel, const std::string& id, std::string bytes);
  // Writes what the relay sends for one stream, crediting it as it goes.
  void writeStream(Tunnel& tunnel, const std::string& id, Stream& stream);
  // Counts `bytes` written to the server and grants the relay credit for
  // them in large steps; false when the tunnel failed.
  bool creditWritten(Tunnel& tunnel, const std::string& id, Stream& stream, size_t bytes);
  // With `only`, drops the stream under that ID only if it is that one.
  void dropStream(const std::string& id, const net::Stream* only = nullptr);
  void closeAllStreams();
  void sendClose(Tunnel& tunnel, const std::string& id, int code, std::string_view reason);
  std::shared_ptr<Stream> findStream(const std::string& id);

  const std::string relay_url_;
  const std::string domain_;
  const std::string target_;
  crypto::PrivateKey noise_;
  const std::string key_text_;
  const std::string fingerprint_;
  net::Client http_;
  const bool binary_framing_;

  std::mutex streams_mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  // Plain requests outlive their tunnel, so they belong to the client.
  ThreadGroup requests_;
};

}  // namespace fwk::relay
