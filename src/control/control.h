// The team's coordination server, run inside the host's daemon: its files
// (identity key, relay map, generated configuration and policy), start-up
// with the readiness wait, and the few administrative operations the team
// logic needs, over the server's Unix socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/derpmap.h"
#include "control/keyfile.h"
#include "crypto/x25519.h"

namespace fwk::control {

struct Config {
  std::string data_dir{};
  // Loopback "ip:port"; empty picks a free one.
  std::string listen_addr{};
  // What clients are told to use; empty means "http://" + listen_addr.
  std::string server_url{};
  // Empty means "fwk.internal".
  std::string base_domain{};
  // Never fetch the relay map from the network.
  bool offline_derp = false;
  std::string derp_map_url = std::string(kDefaultDERPMapURL);
  // The relay the host uses ("https://name[:port]"); the map handed to nodes
  // names it as a region where they meet when they have no direct route.
  // Empty: none, and links without a route go through this server.
  std::string relay_region{};

  std::string NoiseKeyPath() const;
};

struct User {
  uint64_t id = 0;
  std::string name;
};

struct PreAuthKey {
  std::string key;
  Time expiration{};
};

struct Node {
  std::string id;  // decimal
  std::string name;
  std::string user;
  std::vector<std::string> ip_addresses;
  bool online = false;
  std::optional<Time> last_seen;
};

class Control {
 public:
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // "http://" + ListenAddr(): the host's own node talks to this.
  std::string HTTPBase() const;
  const std::string& ListenAddr() const;
  const std::string& ServerURL() const;
  const Config& Settings() const;

  Result<User> EnsureUser(const Context& ctx, const std::string& name);
  // Single use, not ephemeral, valid for `lifetime` from now.
  Result<PreAuthKey> CreatePreAuthKey(const Context& ctx, uint64_t user_id, Clock::duration lifetime);
  Result<std::vector<Node>> ListNodes(const Context& ctx);
  // Every device of the user, then the user.
  Status RemoveUser(const Context& ctx, const std::string& name);
  Status DeleteNode(const Context& ctx, const std::string& id);

  // The error with which the server stopped serving, once it has.
  std::optional<Error> Stopped() const;
  // Stops the server and waits for it; also when Start's context ends.
  void Close();

  struct Impl;
  explicit Control(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes the files, starts the server bound to ctx, and waits (30 s at most)
// until its administrative API answers.
Result<std::unique_ptr<Control>> Start(const Context& ctx, Config cfg);

// "127.0.0.1:<port>" of a port that was free a moment ago.
Result<std::string> FreeLoopbackAddr();

// The team fingerprint of the server's public key.
std::string Fingerprint(const crypto::PublicKey& key);

// <data dir>/run/<socket> when that is at most 100 bytes, else a fresh
// private directory under /tmp; the directory exists afterwards.
Result<std::string> socketPath(const std::string& data_dir);

}  // namespace fwk::control
