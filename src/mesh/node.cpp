#include "mesh/node.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_group.h"
#include "crypto/random.h"
#include "mesh/channel.h"
#include "mesh/datastream.h"
#include "mesh/direct.h"
#include "mesh/protocol.h"
#include "mesh/race.h"
#include "mesh/shim.h"
#include "net/client.h"
#include "net/listener.h"
#include "net/url.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

constexpr auto kUpLimit = 90s;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kConnectLimit = 10s;
constexpr auto kDialLimit = 30s;
// How long direct endpoints have before the relay joins the race.
constexpr auto kRelayDelay = 1s;
// After a link fell back to the relay, the relay joins almost at once, and
// the head start is only so that a route that came back wins.
constexpr auto kRelayMemory = 60s;
constexpr auto kRelayHeadStart = 200ms;
constexpr auto kPingEvery = 10s;
constexpr auto kControlReadLimit = 35s;
constexpr auto kReconnectLimit = 30s;
constexpr auto kMaxBackoff = 30s;
constexpr int kMaxHandshakes = 128;

// Refusals by the server end the node's membership for good.
inline const ErrorId kRefused{"refused by the team server"};

bool IsV4(std::string_view ip) { return ip.find(':') == std::string_view::npos; }

// The key refusal a refused registration's reason names, if any.
const ErrorId* KeyRefusal(std::string_view why) {
  if (why == proto::kKeyUnknown) return &ErrKeyUnknown;
  if (why == proto::kKeyUsed) return &ErrKeyUsed;
  if (why == proto::kKeyExpired) return &ErrKeyExpired;
  return nullptr;
}

Error NotOnNetwork(const std::string& why) {
  return Error(why.empty() ? "this device is not on the team network" : why);
}

}  // namespace

// A data connection while its application holds it: the link to cut when
// the peer leaves the team or the node closes, and who is behind it.
struct Conn {
  std::shared_ptr<net::Stream> wire;
  std::string peer_key;
  std::string remote;  // the caller's address, on the accepting side
};

struct ListenerState {
  uint16_t port = 0;
  std::string address;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<net::Stream>> queue;
  bool closed = false;
  std::string why;

  // Hands the stream back when the listener is closed.
  std::unique_ptr<net::Stream> Push(std::unique_ptr<net::Stream> s) {
    std::lock_guard lock(mu);
    if (closed) return s;
    queue.push_back(std::move(s));
    cv.notify_one();
    return nullptr;
  }
  void Shut(std::string reason) {
    std::deque<std::unique_ptr<net::Stream>> unaccepted;  // closed outside the lock
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    why = std::move(reason);
    unaccepted.swap(queue);
    cv.notify_all();
  }
};

struct RelayWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string ticket;
  std::string error;
  void Deliver(std::string t, std::string e) {
    std::lock_guard lock(mu);
    done = true;
    ticket = std::move(t);
    error = std::move(e);
    cv.notify_all();
  }
};

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  explicit Impl(UpOptions o)
      : opts(std::move(o)),
        http({.resolve = opts.http.resolve, .extra_ca_file = opts.http.extra_ca_file, .max_idle_per_host = 2}) {
    uint16_t r = 0;
    crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    next_port = uint16_t(32768 + r % 28000);
  }

  UpOptions opts;
  std::unique_ptr<Shim> shim;
  std::string pinned_key;
  std::string control_url;
  crypto::KeyPair machine{};
  crypto::KeyPair node{};
  std::string node_key_text;
  crypto::PublicKey server_key{};
  net::Client http;
  Context life = Context::Background().WithCancel();
  ThreadGroup threads;

  mutable std::mutex mu;
  proto::NetMap map;
  std::vector<std::string> ips;
  bool closed = false;
  bool removed = false;
  std::string removed_why;
  // Removed because the server deleted the device, not for another refusal.
  bool deleted = false;
  std::shared_ptr<MessageChannel> channel;
  std::vector<std::string> endpoints;
  uint64_t next_relay = 1;
  std::map<std::string, std::shared_ptr<RelayWait>> relay_waits;
  std::map<uint16_t, std::shared_ptr<ListenerState>> listeners;
  struct PathInfo {
    std::string path;
    Clock::time_point relayed_at{};
    std::string endpoint;  // the last direct endpoint that answered
  };
  std::map<std::string, PathInfo> paths;  // by node key
  uint64_t next_conn = 1;
  std::map<uint64_t, Conn> conns;
  std::map<std::string, std::string> accepted;  // caller "ip:port" -> node key
  uint16_t next_port = 0;
  uint16_t data_port = 0;
  std::atomic<int> handshaking = 0;

  void Debug(std::string_view detail) const {
    if (opts.verbose) Log("mesh", detail);
  }

  // --- Lookups, under mu ---

  const proto::MapNode* PeerByKey(std::string_view key) const {
    for (const auto& p : map.peers) {
      if (p.node_key == key) return &p;
    }
    return nullptr;
  }
  const proto::MapNode* PeerByIP(std::string_view ip) const {
    for (const auto& p : map.peers) {
      for (const auto& a : p.addresses) {
        if (a == ip) return &p;
      }
    }
    return nullptr;
  }
  bool IsSelf(std::string_view ip) const { return std::find(ips.begin(), ips.end(), ip) != ips.end(); }
  std::string Unavailable() const {
    if (closed) return "the mesh node is closed";
    return removed_why;
  }
  bool Usable() const { return !closed && !removed; }
  uint16_t NextPort() {
    uint16_t p = next_port++;
    if (next_port < 32768) next_port = 32768;
    return p;
  }

  // --- Bringing the node up ---

  Status Start(const Context& ctx, const std::string& auth_key) {
    auto keys = LoadOrCreateKeys(opts.state_dir);
    if (!keys) return Fail(keys.error());
    machine = keys->machine;
    node = keys->node;
    node_key_text = NodeKeyText(node.public_key);

    uint16_t stored_port = 0;
    if (auto st = ReadNodeState(opts.state_dir)) stored_port = st->port;

    auto key_text = FetchServerKey(ctx, control_url, opts.http);
    if (!key_text) return Fail(key_text.error());
    auto key = ParseMachineKey(*key_text);
    if (!key) return Fail(Wrap("the team server's key", key.error()));
    server_key = *key;

    auto data = ListenData(stored_port);
    if (!data) return Fail(data.error());
    if (auto split = net::SplitHostPort(data->Address())) data_port = split->second;
    endpoints = opts.advertise.empty() ? InterfaceEndpoints(data_port) : opts.advertise;

    auto session = Connect(ctx, auth_key);
    if (!session) return Fail(session.error());
    auto& [ch, first] = *session;

    NodeState st{first.self.id, first.self.name, first.self.addresses, data_port};
    if (auto s = WriteNodeState(opts.state_dir, st); !s) {
      ch->Close();
      return Fail(s.error());
    }
    Install(ch, std::move(first));

    auto listener = std::make_shared<net::Listener>(std::move(*data));
    auto self = shared_from_this();
    bool ok = threads.Spawn([self, listener] { self->AcceptLoop(*listener); }) &&
              threads.Spawn([self, ch] { self->ControlLoop(ch); }) &&
              threads.Spawn([self] { self->PingLoop(); });
    if (!ok) return Fail("the mesh node is closed");
    return {};
  }

  Result<net::Listener> ListenData(uint16_t port) {
    std::vector<std::string> tries;
    if (!opts.listen_address.empty()) {
      tries.push_back(opts.listen_address);
    } else {
      // Dual-stack where the system has IPv6; the stored port when free.
      for (uint16_t p : {port, uint16_t(0)}) {
        tries.push_back(net::JoinHostPort("::", p));
        tries.push_back(net::JoinHostPort("0.0.0.0", p));
      }
    }
    std::optional<Error> last;
    for (const auto& address : tries) {
      auto l = net::Listener::Tcp(address);
      if (l) return l;
      last = l.error();
    }
    return Fail(Wrap("listen for peers", *last));
  }

  // Opens the control channel and registers; the answer is the first map.
  Result<std::pair<std::shared_ptr<MessageChannel>, proto::NetMap>> Connect(const Context& ctx,
                                                                              const std::string& auth_key) {
    auto up = http.Upgrade(ctx, {.url = control_url + std::string(proto::kControlPath)}, proto::kControlUpgrade);
    if (!up) return Fail(up.error());
    if (!up->stream) {
      int status = up->response.status;
      if (status == 404 || status == 502 || status == 503) return Fail(ErrHostOffline);
      return Fail("the team server answered HTTP " + std::to_string(status) + " to the control connection");
    }
    auto reader = std::make_unique<FrameReader>(*up->stream, 64 * 1024);
    auto transport = InitiatorHandshake(ctx, *up->stream, *reader, machine, server_key, proto::kControlPrologue);
    if (!transport) {
      return Fail(Wrap("the team server did not complete the handshake for its key", transport.error()));
    }
    auto ch = std::make_shared<MessageChannel>(std::move(up->stream), std::move(reader), std::move(*transport));
    proto::Message reg{.type = std::string(proto::kRegister),
                       .node_key = node_key_text,
                       .hostname = opts.hostname,
                       .auth_key = auth_key,
                       .endpoints = endpoints};
    if (auto s = ch->Send(ctx, json::Encode(reg)); !s) return Fail(Wrap("register", s.error()));
    auto answer = ch->Receive(ctx);
    if (!answer) return Fail(Wrap("register", answer.error()));
    auto m = json::Decode<proto::Message>(*answer);
    if (!m) return Fail(Wrap("register", m.error()));
    if (m->type == proto::kMap && m->map) return std::pair{ch, std::move(*m->map)};
    ch->Close();
    if (m->type == proto::kRemoved) {
      return Fail(Error(kRefused, "registration refused: " + m->error).WithCause(Error(ErrRemoved)));
    }
    if (m->type == proto::kRefused) {
      Error refused(kRefused, "registration refused: " + m->error);
      if (const ErrorId* key = KeyRefusal(m->error)) return Fail(std::move(refused).WithCause(Error(*key)));
      return Fail(std::move(refused));
    }
    return Fail("register: unexpected answer " + Quote(m->type));
  }

  void Install(std::shared_ptr<MessageChannel> ch, proto::NetMap first) {
    std::lock_guard lock(mu);
    channel = std::move(ch);
    ips = first.self.addresses;
    map = std::move(first);
  }

  // --- The control channel ---

  void ControlLoop(std::shared_ptr<MessageChannel> ch) {
    Clock::duration backoff = 1s;
    for (;;) {
      RunSession(ch);
      {
        std::lock_guard lock(mu);
        if (channel == ch) channel.reset();
        for (auto& [id, w] : relay_waits) w->Deliver("", "lost the connection to the team server");
        relay_waits.clear();
        if (!Usable()) return;
      }
      Debug("control connection lost; reconnecting");
      ch.reset();
      while (!ch) {
        auto session = Connect(life.WithTimeout(kReconnectLimit), "");
        if (session) {
          ch = session->first;
          Install(ch, std::move(session->second));
          OnMap();
          backoff = 1s;
          break;
        }
        if (session.error().Is(kRefused)) {
          Remove(session.error().Text(), session.error().Is(ErrRemoved));
          return;
        }
        Debug("reconnect: " + session.error().Text());
        if (!life.Sleep(backoff)) return;
        backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
      }
    }
  }

  void RunSession(const std::shared_ptr<MessageChannel>& ch) {
    for (;;) {
      auto text = ch->Receive(life.WithTimeout(kControlReadLimit));
      if (!text) {
        Debug("control: " + text.error().Text());
        break;
      }
      auto m = json::Decode<proto::Message>(*text);
      if (!m) continue;
      if (m->type == proto::kMap && m->map) {
        {
          std::lock_guard lock(mu);
          map = std::move(*m->map);
          ips = map.self.addresses;
        }
        OnMap();
      } else if (m->type == proto::kRelayTicket) {
        std::shared_ptr<RelayWait> w;
        {
          std::lock_guard lock(mu);
          if (auto it = relay_waits.find(m->id); it != relay_waits.end()) {
            w = it->second;
            relay_waits.erase(it);
          }
        }
        if (w) w->Deliver(m->ticket, m->error);
      } else if (m->type == proto::kRelayOffer) {
        auto self = shared_from_this();
        threads.Spawn([self, ticket = m->ticket, from = m->from] { self->AnswerRelay(ticket, from); });
      } else if (m->type == proto::kRemoved || m->type == proto::kRefused) {
        Remove(m->error.empty() ? ErrRemoved.text : m->error, m->type == proto::kRemoved);
        break;
      }
    }
    ch->Close();
  }

  // Connections to devices that left the map end with them.
  void OnMap() {
    std::vector<std::shared_ptr<net::Stream>> gone;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns) {
        if (PeerByKey(c.peer_key) == nullptr && c.peer_key != node_key_text) gone.push_back(c.wire);
      }
    }
    for (auto& w : gone) w->Close();
  }

  // The server deleted this device: every listener and connection ends.
  void Remove(std::string why, bool by_deletion) {
    Debug(why);
    std::vector<std::shared_ptr<net::Stream>> all;
    std::map<uint16_t, std::shared_ptr<ListenerState>> ls;
    {
      std::lock_guard lock(mu);
      removed = true;
      removed_why = why;
      deleted = by_deletion;
      map.peers.clear();
      for (auto& [id, c] : conns) all.push_back(c.wire);
      ls.swap(listeners);
    }
    for (auto& [port, l] : ls) l->Shut(why);
    for (auto& w : all) w->Close();
  }

  void PingLoop() {
    for (int tick = 1; life.Sleep(kPingEvery); ++tick) {
      std::shared_ptr<MessageChannel> ch;
      std::optional<std::vector<std::string>> changed;
      {
        std::lock_guard lock(mu);
        ch = channel;
        if (tick % 3 == 0 && opts.advertise.empty()) {
          auto now = InterfaceEndpoints(data_port);
          if (now != endpoints) changed = endpoints = now;
        }
      }
      if (!ch) continue;
      proto::Message m{.type = std::string(changed ? proto::kEndpoints : proto::kPing)};
      if (changed) m.endpoints = *changed;
      // A failure shows in the reader, which reconnects.
      (void)ch->Send(life.WithTimeout(kPingEvery), json::Encode(m));
    }
  }

  // --- Peer connections ---


  void AcceptLoop(net::Listener& listener) {
    for (;;) {
      auto c = listener.Accept(life);
      if (!c) return;
      // Unauthenticated callers get a bounded share of threads.
      if (handshaking.fetch_add(1) >= kMaxHandshakes) {
        --handshaking;
        ::close(c->first);
        continue;
      }
      TuneDataSocket(c->first);
      auto self = shared_from_this();
      // When the node is closing, the refused task takes the stream along.
      bool ok = threads.Spawn([self, stream = net::SocketStream(c->first, c->second)]() mutable {
        self->ServePeer(std::move(stream), "direct");
        --self->handshaking;
      });
      if (!ok) --handshaking;
    }
  }

  // The accepting side of a peer connection, direct or relayed.
  void ServePeer(std::unique_ptr<net::Stream> stream, std::string path) {
    auto reader = std::make_unique<FrameReader>(*stream);
    Context ctx = life.WithTimeout(kHandshakeLimit);
    proto::MapNode peer;
    auto hs = ResponderHandshake(ctx, *stream, *reader, node, proto::kPeerPrologue,
                                 [&](const crypto::PublicKey& k) -> Status {
                                   std::lock_guard lock(mu);
                                   if (!Usable()) return Fail(NotOnNetwork(Unavailable()));
                                   const auto* p = PeerByKey(NodeKeyText(k));
                                   if (p == nullptr) return Fail("unknown peer key " + NodeKeyText(k));
                                   peer = *p;
                                   return {};
                                 });
    if (!hs) {
      Debug("peer " + stream->RemoteAddress() + ": " + hs.error().Text());
      return;
    }
    auto frame = reader->Next(ctx);
    if (!frame || frame->size() != proto::kPortRequestSize + crypto::kAeadTagSize ||
        !hs->transport.recv.DecryptTo(*frame, {}, frame->first(proto::kPortRequestSize))) {
      Debug("peer " + peer.name + ": no valid port request");
      return;
    }
    auto req = proto::DecodePortRequest(frame->data());
    std::shared_ptr<ListenerState> listener;
    proto::PortStatus status;
    {
      std::lock_guard lock(mu);
      auto it = listeners.find(req.port);
      if (!proto::PortAllowed(map.allowed_ports, req.port)) status = proto::PortStatus::kNotAllowed;
      else if (it == listeners.end()) status = proto::PortStatus::kNotListening;
      else status = proto::PortStatus::kAccepted, listener = it->second;
    }
    uint8_t answer[1 + crypto::kAeadTagSize] = {uint8_t(status)};
    if (!hs->transport.send.EncryptTo(ByteView(answer, 1), {}, answer) || !WriteFrame(ctx, *stream, answer)) return;
    if (status != proto::PortStatus::kAccepted) {
      Debug("peer " + peer.name + ": refused port " + std::to_string(req.port));
      return;
    }
    std::string ip = peer.addresses.empty() ? "" : peer.addresses.front();
    std::string remote = net::JoinHostPort(ip, req.source_port);
    auto conn = StartConn(Established{{std::move(stream), std::move(reader), std::move(hs->transport)}, path, ""},
                          peer.node_key, remote, remote);
    if (conn) listener->Push(std::move(*conn));
  }

  // Hands the application the connection as a stream, known to the node
  // until the application drops it. `remote` is the caller's address on the
  // accepting side, and empty on the dialing side.
  Result<std::unique_ptr<net::Stream>> StartConn(Established e, const std::string& peer_key, const std::string& remote,
                                                 std::string address) {
    Link link = std::move(e.link);
    uint64_t id;
    {
      std::lock_guard lock(mu);
      if (!Usable()) {
        link.wire->Close();
        return Fail(NotOnNetwork(Unavailable()));
      }
      id = next_conn++;
      conns.emplace(id, Conn{link.wire, peer_key, remote});
      if (!remote.empty()) accepted[remote] = peer_key;
      auto& p = paths[peer_key];
      p.path = e.path;
      if (e.path == "relay") p.relayed_at = Clock::now();
      if (!e.endpoint.empty()) p.endpoint = e.endpoint;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    return DataStream(std::move(link), std::move(address), [weak, id] {
      if (auto self = weak.lock()) self->Finished(id);
    });
  }

  void Finished(uint64_t id) {
    std::lock_guard lock(mu);
    auto c = conns.find(id);
    if (c == conns.end()) return;
    if (auto it = accepted.find(c->second.remote); it != accepted.end() && it->second == c->second.peer_key) {
      accepted.erase(it);
    }
    conns.erase(c);
  }

  Result<std::unique_ptr<net::Stream>> Dial(const Context& ctx, const std::string& address) {
    auto split = net::SplitHostPort(address);
    if (!split) return Fail(Wrap("dial " + address, split.error()));
    auto [ip, port] = *split;
    if (port == 0) return Fail("dial " + address + ": no port");
    proto::MapNode peer;
    bool relay_first = false;
    std::string last_endpoint;
    uint16_t source_port;
    {
      std::lock_guard lock(mu);
      if (!Usable()) return Fail(Wrap("dial " + address, NotOnNetwork(Unavailable())));
      source_port = NextPort();
      if (IsSelf(ip)) return DialSelf(address, ip, port, source_port);
      const auto* p = PeerByIP(ip);
      if (p == nullptr) return Fail("dial " + address + ": no device on the team network has that address");
      peer = *p;
      auto it = paths.find(peer.node_key);
      relay_first = it != paths.end() && it->second.path == "relay" && Clock::now() - it->second.relayed_at < kRelayMemory;
      if (it != paths.end()) last_endpoint = it->second.endpoint;
    }
    auto key = ParseNodeKey(peer.node_key);
    if (!key) return Fail(Wrap("dial " + address, key.error()));
    Context dctx = ctx.WithTimeout(kDialLimit);
    std::vector<std::string> order = peer.endpoints;
    if (auto it = std::find(order.begin(), order.end(), last_endpoint); it != order.end()) {
      std::rotate(order.begin(), it, it + 1);
    }
    // The relay after a moment, sooner when the last link needed it.
    auto self = shared_from_this();
    auto won = Race(dctx, threads,
                    {.endpoints = std::move(order),
                     .relay_after = relay_first ? Clock::duration(kRelayHeadStart) : Clock::duration(kRelayDelay),
                     .direct = [self, key = *key](const Context& c, const std::string& e) { return self->DirectAttempt(c, e, key); },
                     .relay = [self, text = peer.node_key, key = *key](const Context& c) { return self->RelayAttempt(c, text, key); }});
    if (!won) return Fail(Wrap("dial " + address, won.error()));

    uint8_t req[proto::kPortRequestSize + crypto::kAeadTagSize];
    proto::EncodePortRequest({port, source_port}, req);
    if (auto s = won->link.transport.send.EncryptTo(ByteView(req, proto::kPortRequestSize), {}, req); !s) {
      return Fail(Wrap("dial " + address, s.error()));
    }
    if (auto s = WriteFrame(dctx, *won->link.wire, req); !s) return Fail(Wrap("dial " + address, s.error()));
    auto frame = won->link.reader->Next(dctx);
    if (!frame) return Fail(Wrap("dial " + address, frame.error()));
    if (frame->size() != 1 + crypto::kAeadTagSize || !won->link.transport.recv.DecryptTo(*frame, {}, frame->first(1))) {
      return Fail("dial " + address + ": the device sent a malformed answer");
    }
    switch (proto::PortStatus((*frame)[0])) {
      case proto::PortStatus::kAccepted:
        break;
      case proto::PortStatus::kNotAllowed:
        return Fail(Error(kConnectionRefused, "dial " + address + ": connection refused: the team's policy does not open port " +
                                                  std::to_string(port)));
      default:
        return Fail(Error(kConnectionRefused, "dial " + address + ": connection refused"));
    }
    Debug("dialed " + address + " (" + won->path + ")");
    return StartConn(std::move(*won), peer.node_key, "", address);
  }

  // This node's own address: no network in between. Under mu.
  Result<std::unique_ptr<net::Stream>> DialSelf(const std::string& address, const std::string& ip, uint16_t port,
                                                uint16_t source_port) {
    auto it = listeners.find(port);
    if (!proto::PortAllowed(map.allowed_ports, port) || it == listeners.end()) {
      return Fail(Error(kConnectionRefused, "dial " + address + ": connection refused"));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return Fail(std::string("socketpair: ") + std::strerror(errno));
    }
    auto ours = net::SocketStream(pair[0], address);
    if (it->second->Push(net::SocketStream(pair[1], net::JoinHostPort(ip, source_port)))) {
      return Fail(Error(kConnectionRefused, "dial " + address + ": connection refused"));
    }
    return ours;
  }

  Result<Established> DirectAttempt(const Context& ctx, const std::string& endpoint, const crypto::PublicKey& key) {
    Context c = ctx.WithTimeout(kConnectLimit);
    auto fd = net::DialTcp(c, endpoint);
    if (!fd) return Fail(fd.error());
    TuneDataSocket(*fd);
    auto stream = net::SocketStream(*fd);
    auto reader = std::make_unique<FrameReader>(*stream);
    auto t = InitiatorHandshake(c, *stream, *reader, node, key, proto::kPeerPrologue);
    if (!t) return Fail(Wrap(endpoint, t.error()));
    return Established{{std::move(stream), std::move(reader), std::move(*t)}, "direct", endpoint};
  }

  Result<Established> RelayAttempt(const Context& ctx, const std::string& key_text, const crypto::PublicKey& key) {
    Context c = ctx.WithTimeout(kDialLimit);
    auto ticket = AskTicket(c, key_text);
    if (!ticket) return Fail(Wrap("relay", ticket.error()));
    auto stream = OpenRelay(c, *ticket);
    if (!stream) return Fail(Wrap("relay", stream.error()));
    auto reader = std::make_unique<FrameReader>(**stream);
    auto t = InitiatorHandshake(c, **stream, *reader, node, key, proto::kPeerPrologue);
    if (!t) return Fail(Wrap("relay", t.error()));
    return Established{{std::move(*stream), std::move(reader), std::move(*t)}, "relay", ""};
  }

  // Asks the server, over the control channel, for a ticket that pairs this
  // node with the peer at the server's relay.
  Result<std::string> AskTicket(const Context& ctx, const std::string& peer_key) {
    std::shared_ptr<MessageChannel> ch;
    auto w = std::make_shared<RelayWait>();
    std::string id;
    {
      std::lock_guard lock(mu);
      ch = channel;
      if (!ch) return Fail("not connected to the team server");
      id = std::to_string(next_relay++);
      relay_waits[id] = w;
    }
    auto forget = [&] {
      std::lock_guard lock(mu);
      relay_waits.erase(id);
    };
    proto::Message m{.type = std::string(proto::kRelay), .id = id, .peer = peer_key};
    if (auto s = ch->Send(ctx, json::Encode(m)); !s) {
      forget();
      return Fail(s.error());
    }
    {
      auto reg = ctx.OnDone([w] {
        std::lock_guard lock(w->mu);
        w->cv.notify_all();
      });
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [&] { return w->done || ctx.Done(); });
    }
    forget();
    std::lock_guard lock(w->mu);
    if (!w->done) return Fail(*ctx.Err());
    if (!w->error.empty()) return Fail(w->error);
    return w->ticket;
  }

  Result<std::unique_ptr<net::Stream>> OpenRelay(const Context& ctx, const std::string& ticket) {
    net::ClientRequest req{.url = control_url + std::string(proto::kRelayPath)};
    req.headers.Set(proto::kRelayTicketHeader, ticket);
    auto up = http.Upgrade(ctx, std::move(req), proto::kRelayUpgrade);
    if (!up) return Fail(up.error());
    if (!up->stream) return Fail("the team server answered HTTP " + std::to_string(up->response.status));
    return std::move(up->stream);
  }

  // The server says a peer waits for us at its relay.
  void AnswerRelay(const std::string& ticket, const std::string& from) {
    {
      std::lock_guard lock(mu);
      if (!Usable() || PeerByKey(from) == nullptr) return;
    }
    auto stream = OpenRelay(life.WithTimeout(kHandshakeLimit), ticket);
    if (!stream) {
      Debug("relay: " + stream.error().Text());
      return;
    }
    ServePeer(std::move(*stream), "relay");
  }

  // --- Listening ---

  Result<std::unique_ptr<MeshListener>> Listen(const std::string& address);

  void Unlisten(const std::shared_ptr<ListenerState>& st) {
    std::lock_guard lock(mu);
    if (auto it = listeners.find(st->port); it != listeners.end() && it->second == st) listeners.erase(it);
  }

  void Shutdown() {
    std::vector<std::shared_ptr<net::Stream>> all;
    std::map<uint16_t, std::shared_ptr<ListenerState>> ls;
    std::shared_ptr<MessageChannel> ch;
    std::map<std::string, std::shared_ptr<RelayWait>> waits;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [id, c] : conns) all.push_back(c.wire);
      ls.swap(listeners);
      ch = channel;
      waits.swap(relay_waits);
    }
    life.Cancel();
    if (ch) ch->Close();
    for (auto& [port, l] : ls) l->Shut("the mesh node is closed");
    for (auto& w : all) w->Close();
    for (auto& [id, w] : waits) w->Deliver("", "the mesh node is closed");
    threads.JoinAll();
    {
      std::lock_guard lock(mu);
      conns.clear();
      accepted.clear();
      channel.reset();
    }
    if (shim) shim->Close();
  }
};

namespace {

class ListenerImpl final : public MeshListener {
 public:
  ListenerImpl(std::weak_ptr<Node::Impl> node, std::shared_ptr<ListenerState> st)
      : node_(std::move(node)), st_(std::move(st)) {}
  ~ListenerImpl() override { Close(); }

  Result<std::unique_ptr<net::Stream>> Accept(const Context& ctx) override {
    auto reg = ctx.OnDone([st = st_] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed || !st_->queue.empty() || ctx.Done(); });
    if (!st_->queue.empty()) {
      auto s = std::move(st_->queue.front());
      st_->queue.pop_front();
      return s;
    }
    if (st_->closed) return Fail(Error(net::kClosed, "accept on " + st_->address + ": " + st_->why));
    return Fail(*ctx.Err());
  }

  void Close() override {
    if (auto n = node_.lock()) n->Unlisten(st_);
    st_->Shut("listener closed");
  }

  std::string Address() const override { return st_->address; }

 private:
  std::weak_ptr<Node::Impl> node_;
  std::shared_ptr<ListenerState> st_;
};

}  // namespace

Result<std::unique_ptr<MeshListener>> Node::Impl::Listen(const std::string& address) {
  // ":7700" listens on this device's own addresses.
  auto split = net::SplitHostPort(address.starts_with(':') ? "0.0.0.0" + address : address);
  if (!split) return Fail(Wrap("listen " + address, split.error()));
  auto [host, port] = *split;
  std::lock_guard lock(mu);
  if (!Usable()) return Fail(Wrap("listen " + address, NotOnNetwork(Unavailable())));
  if (!host.empty() && host != "0.0.0.0" && host != "::" && !IsSelf(host)) {
    return Fail("listen " + address + ": not an address of this device");
  }
  if (port == 0) {
    do port = NextPort();
    while (listeners.contains(port));
  }
  if (listeners.contains(port)) return Fail("listen " + address + ": address already in use");
  auto st = std::make_shared<ListenerState>();
  st->port = port;
  std::string ip = host.empty() || host == "0.0.0.0" || host == "::" ? (ips.empty() ? "" : ips.front()) : host;
  st->address = net::JoinHostPort(ip, port);
  listeners[port] = st;
  return std::unique_ptr<MeshListener>(new ListenerImpl(weak_from_this(), st));
}

Result<std::shared_ptr<Node>> Up(const Context& ctx, UpOptions options) {
  if (auto s = MakeDirs(options.state_dir); !s) return Fail(s.error());
  auto impl = std::make_shared<Node::Impl>(options);
  impl->control_url = options.control_url;
  while (!impl->control_url.empty() && impl->control_url.back() == '/') impl->control_url.pop_back();
  if (!options.direct) {
    std::string key;
    if (!options.pinned_key.empty()) {
      // A pinned key is checked, never asked for again.
      if (auto s = VerifyServerKey(options.fingerprint, options.pinned_key, options.pinned_key); !s) return Fail(s.error());
      key = options.pinned_key;
    } else {
      auto fetched = FetchServerKey(ctx, options.control_url, options.http);
      if (!fetched) return Fail(fetched.error());
      if (auto s = VerifyServerKey(options.fingerprint, *fetched, ""); !s) return Fail(s.error());
      key = *fetched;
    }
    auto shim = Shim::New(options.control_url, options.http);
    if (!shim) return Fail(shim.error());
    (*shim)->SetPinned(key);
    impl->pinned_key = key;
    impl->control_url = (*shim)->URL();
    impl->shim = std::move(*shim);
  }
  if (!Enrolled(options.state_dir) && options.auth_key.empty()) {
    impl->Shutdown();
    return Fail("this device has not joined a team yet");
  }
  std::string auth_key = Enrolled(options.state_dir) ? "" : options.auth_key;
  if (auto s = impl->Start(ctx.WithTimeout(kUpLimit), auth_key); !s) {
    impl->Shutdown();
    return Fail(Error(ErrNotJoined, std::string(ErrNotJoined.text) + ": " + s.error().Text()).WithCause(s.error()));
  }
  return std::make_shared<Node>(impl);
}

Node::Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() { Close(); }

void Node::Close() { impl_->Shutdown(); }

bool Node::Removed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deleted;
}

Result<std::unique_ptr<MeshListener>> Node::Listen(const std::string& address) { return impl_->Listen(address); }

Result<std::unique_ptr<net::Stream>> Node::Dial(const Context& ctx, const std::string& address) {
  return impl_->Dial(ctx, address);
}

Result<Identity> Node::WhoIs(const Context&, const std::string& remote_address) {
  auto split = net::SplitHostPort(remote_address);
  if (!split) return Fail(Wrap("whois " + remote_address, split.error()));
  std::lock_guard lock(impl_->mu);
  const proto::MapNode* n = nullptr;
  if (impl_->IsSelf(split->first)) {
    n = &impl_->map.self;
  } else if (auto it = impl_->accepted.find(remote_address); it != impl_->accepted.end()) {
    n = impl_->PeerByKey(it->second);
  } else {
    n = impl_->PeerByIP(split->first);
  }
  if (n == nullptr || n->user.empty()) return Fail("unknown peer");
  if (!n->tags.empty()) return Fail("tagged node has no member identity");
  return Identity{n->user, n->name, n->id};
}

bool Node::PeerOnline(const Context&, const std::string& ip) {
  std::lock_guard lock(impl_->mu);
  if (const auto* p = impl_->PeerByIP(ip)) return p->online;
  return impl_->IsSelf(ip);
}

std::vector<std::string> Node::PeerIPs(const Context&) {
  std::vector<std::pair<Time, std::string>> found;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& p : impl_->map.peers) {
      for (const auto& a : p.addresses) {
        if (IsV4(a)) {
          found.emplace_back(p.created, a);
          break;
        }
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [t, a] : found) out.push_back(std::move(a));
  return out;
}

std::string Node::IPv4() {
  std::lock_guard lock(impl_->mu);
  for (const auto& a : impl_->ips) {
    if (IsV4(a)) return a;
  }
  return impl_->ips.empty() ? "" : impl_->ips.front();
}

std::string Node::PathTo(const Context&, const std::string& ip) {
  std::lock_guard lock(impl_->mu);
  const auto* p = impl_->PeerByIP(ip);
  if (p == nullptr) return "";
  auto it = impl_->paths.find(p->node_key);
  return it == impl_->paths.end() ? "" : it->second.path;
}

const std::string& Node::PinnedKey() const { return impl_->pinned_key; }

std::vector<std::string> Node::Addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ips;
}

std::string Node::ControlURL() const { return impl_->control_url; }

}  // namespace fwk::mesh
