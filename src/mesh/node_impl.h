// Inside a Node, in three parts, each with a lock of its own and a file of
// its own: the control session and the map (node_control.cpp), listening
// for peers (node_listen.cpp), and dialling them with the connections either
// side made (node_dial.cpp); node.cpp brings the node up and down.
//
// No part's lock is held while another's is taken. Removal and Close mark
// the control part first, then shut the listeners and links, so a table
// found shut names its reason through the control part.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "crypto/noise.h"
#include "crypto/x25519.h"
#include "mesh/channel.h"
#include "mesh/node.h"
#include "mesh/race.h"
#include "mesh/shim.h"
#include "net/client.h"
#include "net/listener.h"
#include "proto/messages.h"
#include "proto/region.h"

namespace fwk::mesh {

// Accepted streams waiting for their listener's Accept.
struct ListenerState {
  uint16_t port = 0;
  std::string address;

  // Hands the stream back when the listener is closed.
  std::unique_ptr<net::Stream> Push(std::unique_ptr<net::Stream> s) EXCLUDES(mu);
  void Shut(std::string reason) EXCLUDES(mu);
  Result<std::unique_ptr<net::Stream>> Accept(const Context& ctx) EXCLUDES(mu);

 private:
  Mutex mu;
  CondVar cv;
  std::deque<std::unique_ptr<net::Stream>> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::string why GUARDED_BY(mu);
};

// A relay ticket asked of the server, until its answer comes.
struct RelayWait {
  void Deliver(std::string ticket, std::string error) EXCLUDES(mu);
  // The ticket, or why there is none; the context's error once it ends.
  Result<std::string> Wait(const Context& ctx) EXCLUDES(mu);

 private:
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::string ticket GUARDED_BY(mu);
  std::string error GUARDED_BY(mu);
};

// A data connection while its application holds it: the link to cut when
// the peer leaves the team or the node closes, and who is behind it.
struct Conn {
  std::shared_ptr<net::Stream> wire;
  std::string peer_key;
  std::string remote;  // the caller's address, on the accepting side
};

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  explicit Impl(UpOptions o);

  // Set before the node's threads start, then read only.
  UpOptions opts;
  std::unique_ptr<Shim> shim;
  std::string pinned_key;
  std::string control_url;
  crypto::KeyPair machine{};
  crypto::KeyPair node{};
  std::string node_key_text;
  crypto::PublicKey server_key{};
  uint16_t data_port = 0;
  net::Client http;
  Context life = Context::Background().WithCancel();
  ThreadGroup threads;

  // The control session and what it tells: the map, this node's addresses,
  // whether the node is still on the network, the relay tickets asked for.
  struct Control {
    mutable Mutex mu;
    proto::NetMap map GUARDED_BY(mu);
    std::vector<std::string> ips GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    bool removed GUARDED_BY(mu) = false;
    std::string removed_why GUARDED_BY(mu);
    // Removed because the server deleted the device, not for another refusal.
    bool deleted GUARDED_BY(mu) = false;
    std::shared_ptr<MessageChannel> channel GUARDED_BY(mu);
    // What this node reports to the server as its direct endpoints.
    std::vector<std::string> endpoints GUARDED_BY(mu);
    uint64_t next_relay GUARDED_BY(mu) = 1;
    std::map<std::string, std::shared_ptr<RelayWait>> relay_waits GUARDED_BY(mu);

    const proto::MapNode* PeerByKey(std::string_view key) const REQUIRES(mu);
    const proto::MapNode* PeerByIP(std::string_view ip) const REQUIRES(mu);
    bool IsSelf(std::string_view ip) const REQUIRES(mu);
    bool Usable() const REQUIRES(mu) { return !closed && !removed; }
    // Why the node is not usable.
    std::string Unavailable() const REQUIRES(mu);
  } control;

  // The node's mesh ports and who listens on them.
  struct Listening {
    Mutex mu;
    std::map<uint16_t, std::shared_ptr<ListenerState>> listeners GUARDED_BY(mu);
    // Set by removal and Close: no listener is added after.
    bool shut GUARDED_BY(mu) = false;
    uint16_t next_port GUARDED_BY(mu) = 0;
    uint16_t NextPort() REQUIRES(mu);
  } listening;
  // Direct callers in their handshake: unauthenticated, so bounded.
  std::atomic<int> handshaking = 0;

  // The connections either side made, and how each peer was last reached.
  struct Links {
    Mutex mu;
    uint64_t next_conn GUARDED_BY(mu) = 1;
    std::map<uint64_t, Conn> conns GUARDED_BY(mu);
    // Set by removal and Close: no connection is added after.
    bool shut GUARDED_BY(mu) = false;
    std::map<std::string, std::string> accepted GUARDED_BY(mu);  // caller "ip:port" -> node key
    struct PathInfo {
      std::string path;
      Clock::time_point relayed_at{};
      std::string endpoint;  // the last direct endpoint that answered
    };
    std::map<std::string, PathInfo> paths GUARDED_BY(mu);  // by node key
  } links;

  void Debug(std::string_view detail) const;
  // Why the node is off the network; asked once the listeners or links
  // were found shut, which removal and Close do after saying why.
  Error OffNetwork() const;

  // node.cpp: up and down.
  Status Start(const Context& ctx, const std::string& auth_key);
  void Shutdown();
  // Shuts the listeners and links for `why`: every stream ends.
  void ShutTables(const std::string& why);

  // node_control.cpp
  Result<std::pair<std::shared_ptr<MessageChannel>, proto::NetMap>> Connect(const Context& ctx,
                                                                              const std::string& auth_key);
  void Install(std::shared_ptr<MessageChannel> ch, proto::NetMap first);
  void ControlLoop(std::shared_ptr<MessageChannel> ch);
  void RunSession(const std::shared_ptr<MessageChannel>& ch);
  void OnMap();
  void Remove(std::string why, bool by_deletion);
  void PingLoop();
  // Sends `m` under a fresh id and waits for the server's "relayTicket".
  Result<std::string> Ask(const Context& ctx, proto::Message m);
  Result<std::unique_ptr<net::Stream>> OpenRelay(const Context& ctx, const std::string& ticket);

  // node_listen.cpp
  Result<net::Listener> ListenData(uint16_t port);
  Result<std::unique_ptr<MeshListener>> Listen(const std::string& address);
  void Unlisten(const std::shared_ptr<ListenerState>& st);
  void AcceptLoop(net::Listener& listener);
  void AnswerRelay(const std::string& ticket, const std::string& from);
  void ServePeer(std::unique_ptr<net::Stream> stream, std::string path);

  // node_region.cpp
  Result<std::unique_ptr<net::Stream>> OpenRegion(const Context& ctx, const std::string& url,
                                                  const std::string& peer_key, const std::string& link);
  Result<Established> RegionAttempt(const Context& ctx, const proto::Region& region, const std::string& key_text,
                                    const crypto::PublicKey& key);
  void AnswerRegion(const std::string& from, int region_id, const std::string& link);

  // node_dial.cpp
  Result<std::unique_ptr<net::Stream>> Dial(const Context& ctx, const std::string& address);
  Result<std::unique_ptr<net::Stream>> DialSelf(const std::string& address, const std::string& ip, uint16_t port,
                                                uint16_t source_port);
  Result<Established> DirectAttempt(const Context& ctx, const std::string& endpoint, const crypto::PublicKey& key);
  Result<Established> RelayAttempt(const Context& ctx, const std::string& key_text, const crypto::PublicKey& key);
  Result<std::unique_ptr<net::Stream>> StartConn(Established e, const std::string& peer_key,
                                                 const std::string& remote, std::string address);
  void Finished(uint64_t id);
};

// The error for a node that is not, or no longer, on the network.
Error NotOnNetwork(const std::string& why);

}  // namespace fwk::mesh
