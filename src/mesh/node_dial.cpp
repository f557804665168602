// Dialling: a peer's direct endpoints raced against the relay, this node's
// own address without a network in between, and the connections either
// side holds with the path each peer was last reached by.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mesh/direct.h"
#include "mesh/node_impl.h"
#include "net/url.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// kConnectLimit bounds each direct attempt. kDialLimit bounds the whole race, the port exchange
// and the relay ticket.
constexpr auto kConnectLimit = 10s;
constexpr auto kDialLimit = 30s;
// How long direct endpoints have before the relay joins the race.
constexpr auto kRelayDelay = 1s;
// After a link fell back to the relay, the relay joins almost at once, and
// the head start is only so that a route that came back wins.
constexpr auto kRelayMemory = 60s;
// Example: if the last link was relayed 45s ago, the relay joins after 200ms; if it was 70s ago,
// after the usual 1s.
constexpr auto kRelayHeadStart = 200ms;

Error Refused(const std::string& address) { return Error(kConnectionRefused, "dial " + address + ": connection refused"); }

}  // namespace

Result<std::unique_ptr<net::Stream>> Node::Impl::Dial(const Context& ctx, const std::string& address) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(Wrap("dial " + address, split.error()));
  auto [ip, port] = *split;
  // A missing port parses as 0 and is rejected.
  if (port == 0) return Fail("dial " + address + ": no port");
  proto::MapNode peer;
  bool self_dial = false;
  {
    MutexLock lock(control.mu);
    if (!control.Usable()) return Fail(Wrap("dial " + address, NotOnNetwork(control.Unavailable())));
    self_dial = control.IsSelf(ip);
    if (!self_dial) {
      const auto* p = control.PeerByIP(ip);
      if (p == nullptr) return Fail("dial " + address + ": no device on the team network has that address");
      // The peer is copied because PeerByIP's pointer is invalid once control.mu is released.
      peer = *p;
    }
  }
  uint16_t source_port;
  {
    MutexLock lock(listening.mu);
    // This port is sent to the peer as the caller's port, and DialSelf uses it as the accepted
    // stream's address.
    source_port = listening.NextPort();
  }
  if (self_dial) return DialSelf(address, ip, port, source_port);
  bool relay_first = false;
  std::string last_endpoint;
  {
    MutexLock lock(links.mu);
    auto it = links.paths.find(peer.node_key);
    // Relay goes first only if the last path was the relay and it was used within kRelayMemory.
    relay_first = it != links.paths.end() && it->second.path == "relay" &&
                  Clock::now() - it->second.relayed_at < kRelayMemory;
    if (it != links.paths.end()) last_endpoint = it->second.endpoint;
  }
  auto key = proto::ParseNodeKey(peer.node_key);
  if (!key) return Fail(Wrap("dial " + address, key.error()));
  Context dctx = ctx.WithTimeout(kDialLimit);
  std::vector<std::string> order = peer.endpoints;
  if (auto it = std::find(order.begin(), order.end(), last_endpoint); it != order.end()) {
    // Moves the last answering endpoint to the front and keeps the others in order: [a,b,c] with c
    // last becomes [c,a,b].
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

  // The request and its AEAD tag share one buffer and are encrypted in place.
  uint8_t req[proto::kPortRequestSize + crypto::kAeadTagSize];
  proto::EncodePortRequest({port, source_port}, req);
  if (auto s = won->link.transport.send.EncryptTo(ByteView(req, proto::kPortRequestSize), {}, req); !s) {
    return Fail(Wrap("dial " + address, s.error()));
  }
  if (auto s = WriteFrame(dctx, *won->link.wire, req); !s) return Fail(Wrap("dial " + address, s.error()));
  auto frame = won->link.reader->Next(dctx);
  if (!frame) return Fail(Wrap("dial " + address, frame.error()));
  // The answer must be exactly one status byte plus a tag. It is decrypted into that first byte.
  if (frame->size() != 1 + crypto::kAeadTagSize || !won->link.transport.recv.DecryptTo(*frame, {}, frame->first(1))) {
    return Fail("dial " + address + ": the device sent a malformed answer");
  }
  switch (proto::PortStatus((*frame)[0])) {
    case proto::PortStatus::kAccepted:
      break;
    // A policy refusal names the port; any other non-accepted status gives the plain refusal.
    case proto::PortStatus::kNotAllowed:
      return Fail(Error(kConnectionRefused, "dial " + address + ": connection refused: the team's policy does not open port " +
                                                std::to_string(port)));
    default:
      return Fail(Refused(address));
  }
  Debug("dialed " + address + " (" + won->path + ")");
  // The empty remote marks this as the dialing side.
  return StartConn(std::move(*won), peer.node_key, "", address);
}

// This node's own address: no network in between.
Result<std::unique_ptr<net::Stream>> Node::Impl::DialSelf(const std::string& address, const std::string& ip,
                                                          uint16_t port, uint16_t source_port) {
  {
    MutexLock lock(control.mu);
    // Self-dials still obey the map's allowed ports, then need a listener on that port.
    if (!proto::PortAllowed(control.map.allowed_ports, port)) return Fail(Refused(address));
  }
  std::shared_ptr<ListenerState> listener;
  {
    MutexLock lock(listening.mu);
    auto it = listening.listeners.find(port);
    if (it == listening.listeners.end()) return Fail(Refused(address));
    listener = it->second;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(std::string("socketpair: ") + std::strerror(errno));
  }
  auto ours = net::SocketStream(pair[0], address);
  // Push hands the stream back only when the listener is closed, so a non-null result means
  // refused.
  if (listener->Push(net::SocketStream(pair[1], net::JoinHostPort(ip, source_port)))) return Fail(Refused(address));
  return ours;
}

Result<Established> Node::Impl::DirectAttempt(const Context& ctx, const std::string& endpoint,
                                              const crypto::PublicKey& key) {
  // The 10-second bound is nested in ctx, so the earlier deadline wins.
  Context c = ctx.WithTimeout(kConnectLimit);
  auto fd = net::DialTcp(c, endpoint);
  if (!fd) return Fail(fd.error());
  TuneDataSocket(*fd);
  auto stream = net::SocketStream(*fd);
  auto reader = std::make_unique<FrameReader>(*stream);
  auto t = InitiatorHandshake(c, *stream, *reader, node, key, proto::kPeerPrologue);
  if (!t) return Fail(Wrap(endpoint, t.error()));
  // The endpoint is recorded so that Dial tries it first next time.
  return Established{{std::move(stream), std::move(reader), std::move(*t)}, "direct", endpoint};
}

// The regions the map names first, when the peer meets at them; the team
// server's own relay when none of them paired us.
Result<Established> Node::Impl::RelayAttempt(const Context& ctx, const std::string& key_text,
                                             const crypto::PublicKey& key) {
  std::vector<proto::Region> regions;
  {
    MutexLock lock(control.mu);
    const auto* peer = control.PeerByKey(key_text);
    // Regions are tried only when the peer takes region links, in the map's order.
    if (peer != nullptr && peer->region_links) regions = control.map.regions;
  }
  for (const auto& r : regions) {
    auto e = RegionAttempt(ctx, r, key_text, key);
    if (e) return e;
    Debug("relay region " + r.url + ": " + e.error().Text());
    // Once the context has ended, no further region or server relay is tried.
    if (ctx.Done()) return Fail(e.error());
  }
  Context c = ctx.WithTimeout(kDialLimit);
  // The server relay needs a ticket naming the peer, then an upgrade carrying it, then the same
  // peer handshake as a direct link.
  auto ticket = Ask(c, proto::Message{.type = std::string(proto::kRelay), .peer = key_text});
  if (!ticket) return Fail(Wrap("relay", ticket.error()));
  auto stream = OpenRelay(c, *ticket);
  if (!stream) return Fail(Wrap("relay", stream.error()));
  auto reader = std::make_unique<FrameReader>(**stream);
  auto t = InitiatorHandshake(c, **stream, *reader, node, key, proto::kPeerPrologue);
  if (!t) return Fail(Wrap("relay", t.error()));
  // The empty endpoint leaves the peer's last direct endpoint in paths unchanged.
  return Established{{std::move(*stream), std::move(reader), std::move(*t)}, "relay", ""};
}

// Hands the application the connection as a stream, known to the node
// until the application drops it. `remote` is the caller's address on the
// accepting side, and empty on the dialing side.
Result<std::unique_ptr<net::Stream>> Node::Impl::StartConn(Established e, const std::string& peer_key,
                                                           const std::string& remote, std::string address) {
  Link link = std::move(e.link);
  uint64_t id = 0;
  {
    MutexLock lock(links.mu);
    // next_conn starts at 1, so an id of 0 afterwards means the tables were shut and the
    // connection is refused.
    if (!links.shut) {
      id = links.next_conn++;
      links.conns.emplace(id, Conn{link.wire, peer_key, remote});
      if (!remote.empty()) links.accepted[remote] = peer_key;
      auto& p = links.paths[peer_key];
      p.path = e.path;
      // relayed_at changes only on relay links. A later direct link sets path to "direct", which
      // turns relay_first off.
      if (e.path == "relay") p.relayed_at = Clock::now();
      if (!e.endpoint.empty()) p.endpoint = e.endpoint;
    }
  }
  if (id == 0) {
    link.wire->Close();
    return Fail(OffNetwork());
  }
  // A weak pointer keeps the stream from holding the Impl alive. If the Impl is gone, Finished is
  // skipped.
  std::weak_ptr<Impl> weak = weak_from_this();
  return DataStream(std::move(link), std::move(address), [weak, id] {
    if (auto self = weak.lock()) self->Finished(id);
  });
}

void Node::Impl::Finished(uint64_t id) {
  MutexLock lock(links.mu);
  auto c = links.conns.find(id);
  if (c == links.conns.end()) return;
  // The accepted entry is erased only if it still names this peer, since a later connection from
  // the same address may have replaced it.
  if (auto it = links.accepted.find(c->second.remote); it != links.accepted.end() && it->second == c->second.peer_key) {
    links.accepted.erase(it);
  }
  links.conns.erase(c);
}

}  // namespace fwk::mesh
