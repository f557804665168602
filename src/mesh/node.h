// This computer's node on the team's overlay network: joining with a
// single-use pre-auth key or from stored state, the coordination server's
// key check against the team fingerprint, and the Network operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mesh/network.h"
#include "mesh/state.h"
#include "net/dial.h"
#include "proto/keys.h"

namespace fwk::mesh {

// The coordination server cannot be reached through the relay.
inline const ErrorId ErrHostOffline{"the team's host computer is offline", ErrorKind::kOffline, "host-offline"};
// The coordination server no longer knows this device: its owner was
// removed from the team. Joining again takes a new invite.
inline const ErrorId ErrRemoved{"this device was removed from the team network"};
// The team server turned down the key of a first registration: one it does
// not know (mistyped, or withdrawn), one used already, or an expired one.
inline const ErrorId ErrKeyUnknown{"the team server doesn't know this key"};
inline const ErrorId ErrKeyUsed{"this key was used already"};
inline const ErrorId ErrKeyExpired{"this key has expired"};
// Up could not join the network; the cause says why.
inline const ErrorId ErrNotJoined{"join tailnet"};
// A peer refused the connection: nothing listens there, or the team's
// policy keeps the port closed.
inline const ErrorId kConnectionRefused{"connection refused"};

// How this process reaches HTTP(S) servers: only tests and unusual
// deployments set these.
struct HttpSettings {
  net::ResolveOverrides resolve{};
  std::string extra_ca_file{};
};

struct UpOptions {
  std::string state_dir{};
  std::string hostname{};
  std::string control_url{};
  // The host's own node: the control URL as it is, no fingerprint, no shim.
  bool direct = false;
  std::string fingerprint{};
  // The key verified at an earlier start; empty on the first.
  std::string pinned_key{};
  // Needed only while the node has no state.
  std::string auth_key{};
  bool verbose = false;

  // Where the node takes direct connections from peers; by default every
  // interface, on the port it used last time when that is free.
  std::string listen_address{};
  // The endpoints to report instead of this computer's interface addresses
  // (a port forwarded on a router, say).
  std::vector<std::string> advertise{};
  HttpSettings http{};
};

class Node;

// Joins or rejoins the team network; nothing is left running on failure.
Result<std::shared_ptr<Node>> Up(const Context& ctx, UpOptions options);

Status VerifyServerKey(std::string_view fingerprint, std::string_view key, std::string_view pinned);

// GET <control URL>/key?v=115 with a 15-second limit, no redirects.
Result<std::string> FetchServerKey(const Context& ctx, const std::string& control_url, const HttpSettings& http = {});

class Node final : public Network {
 public:
  ~Node() override;

  Result<std::unique_ptr<MeshListener>> Listen(const std::string& address) override;
  Result<std::unique_ptr<net::Stream>> Dial(const Context& ctx, const std::string& address) override;
  Result<Identity> WhoIs(const Context& ctx, const std::string& remote_address) override;
  bool PeerOnline(const Context& ctx, const std::string& ip) override;
  std::vector<std::string> PeerIPs(const Context& ctx) override;
  std::string IPv4() override;
  std::string PathTo(const Context& ctx, const std::string& ip) override;
  // Closes the node, then the shim.
  void Close() override;

  // The verified server key text; empty on the host's own node.
  const std::string& PinnedKey() const;
  // This node's mesh addresses, as the server assigned them.
  std::vector<std::string> Addresses() const;
  // The URL the node talks to: the shim's, or the control URL when direct.
  std::string ControlURL() const;
  // Whether the server deleted this device; it is then off the network for
  // good.
  bool Removed() const;

  struct Impl;
  explicit Node(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fwk::mesh
