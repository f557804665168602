// Listening: the node's mesh ports, the data port where direct callers
// arrive, relay offers, and the accepting side of a peer connection.
#include <unistd.h>

#include "mesh/direct.h"
#include "mesh/node_impl.h"
#include "net/url.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// Caps how long an inbound peer may take, from handshake start to the port answer, and how long
// AnswerRelay may take to open a relay.
constexpr auto kHandshakeLimit = 10s;
// At most this many accepted direct connections are inside ServePeer at once; AcceptLoop closes
// the rest on arrival.
constexpr int kMaxHandshakes = 128;

// The handle mesh code gets: it accepts from a ListenerState that the node also holds in its port
// table, and it keeps only a weak pointer, so an open listener doesn't keep the node alive.
class ListenerImpl final : public MeshListener {
 public:
  ListenerImpl(std::weak_ptr<Node::Impl> node, std::shared_ptr<ListenerState> st)
      : node_(std::move(node)), st_(std::move(st)) {}
  ~ListenerImpl() override { Close(); }

  Result<std::unique_ptr<net::Stream>> Accept(const Context& ctx) override { return st_->Accept(ctx); }

  // Unregisters before shutting so ServePeer stops finding this port; both steps do nothing the
  // second time, so the destructor's call after an explicit Close is harmless.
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

// When the listener is closed the stream is handed back untouched and the caller still owns it;
// nullptr means it was queued and one waiting Accept was woken.
std::unique_ptr<net::Stream> ListenerState::Push(std::unique_ptr<net::Stream> s) {
  MutexLock lock(mu);
  if (closed) return s;
  queue.push_back(std::move(s));
  cv.notify_one();
  return nullptr;
}

void ListenerState::Shut(std::string reason) {
  // Declared before the lock, so it is destroyed after the lock is released and the unaccepted
  // streams close without mu held.
  std::deque<std::unique_ptr<net::Stream>> unaccepted;  // closed outside the lock
  MutexLock lock(mu);
  if (closed) return;
  closed = true;
  why = std::move(reason);
  // Emptying the queue makes Accept report the shutdown reason instead of handing out streams that
  // were queued before it.
  unaccepted.swap(queue);
  cv.notify_all();
}

Result<std::unique_ptr<net::Stream>> ListenerState::Accept(const Context& ctx) {
  // Wakes the wait below when ctx finishes, since only Push and Shut otherwise signal cv; taking
  // mu keeps the notification from slipping in between the waiter's check and its wait.
  auto reg = ctx.OnDone([this] {
    MutexLock lock(mu);
    cv.notify_all();
  });
  MutexLock lock(mu);
  while (!closed && queue.empty() && !ctx.Done()) cv.wait(lock);
  // A queued stream is returned even when ctx is already done.
  if (!queue.empty()) {
    auto s = std::move(queue.front());
    queue.pop_front();
    return s;
  }
  if (closed) return Fail(Error(net::kClosed, "accept on " + address + ": " + why));
  return Fail(*ctx.Err());
}

// Returns the current value and keeps the next one in 32768..65535: after 65535 the uint16_t wraps
// to 0 and is moved up, so 65535 is followed by 32768.
uint16_t Node::Impl::Listening::NextPort() {
  uint16_t p = next_port++;
  if (next_port < 32768) next_port = 32768;
  return p;
}

// Uses the configured address alone when one is set; otherwise, for a stored port of 7700, it
// tries IPv6 any then IPv4 any on 7700, then both on port 0 for a system-chosen port. The first
// bind that works wins, and the last error is reported when none works.
Result<net::Listener> Node::Impl::ListenData(uint16_t port) {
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

Result<std::unique_ptr<MeshListener>> Node::Impl::Listen(const std::string& address) {
  // ":7700" listens on this device's own addresses.
  auto split = net::SplitHostPort(address.starts_with(':') ? "0.0.0.0" + address : address);
  if (!split) return Fail(Wrap("listen " + address, split.error()));
  auto [host, port] = *split;
  // An unspecified host listens on the mesh port for every address of this device; the reported
  // address then uses the first assigned IP, or an empty host when none is assigned.
  bool any = host.empty() || host == "0.0.0.0" || host == "::";
  std::string ip = host;
  {
    MutexLock lock(control.mu);
    if (!control.Usable()) return Fail(Wrap("listen " + address, NotOnNetwork(control.Unavailable())));
    if (!any && !control.IsSelf(host)) return Fail("listen " + address + ": not an address of this device");
    if (any) ip = control.ips.empty() ? "" : control.ips.front();
  }
  auto st = std::make_shared<ListenerState>();
  {
    MutexLock lock(listening.mu);
    if (!listening.shut) {
      // Port 0 takes the next port from the counter, skipping ports a listener already holds.
      if (port == 0) {
        do port = listening.NextPort();
        while (listening.listeners.contains(port));
      }
      // An explicit port already in the table is refused rather than replacing its listener.
      if (listening.listeners.contains(port)) return Fail("listen " + address + ": address already in use");
      st->port = port;
      st->address = net::JoinHostPort(ip, port);
      listening.listeners[port] = st;
      return std::unique_ptr<MeshListener>(new ListenerImpl(weak_from_this(), st));
    }
  }
  // Removed or closed since the check above.
  return Fail(Wrap("listen " + address, OffNetwork()));
}

void Node::Impl::Unlisten(const std::shared_ptr<ListenerState>& st) {
  MutexLock lock(listening.mu);
  // Erases only when the entry is this very state, so a closed listener never removes a newer one
  // registered on the same port.
  if (auto it = listening.listeners.find(st->port); it != listening.listeners.end() && it->second == st) {
    listening.listeners.erase(it);
  }
}

void Node::Impl::AcceptLoop(net::Listener& listener) {
  for (;;) {
    auto c = listener.Accept(life);
    if (!c) return;
    // Unauthenticated callers get a bounded share of threads.
    if (handshaking.fetch_add(1) >= kMaxHandshakes) {
      // fetch_add returned the count before this caller, so with 128 already in flight the 129th
      // undoes its increment and its socket is closed unserved.
      --handshaking;
      ::close(c->first);
      continue;
    }
    TuneDataSocket(c->first);
    auto self = shared_from_this();
    // When the node is closing, the refused task takes the stream along.
    bool ok = threads.Spawn([self, stream = net::SocketStream(c->first, c->second)]() mutable {
      self->ServePeer(std::move(stream), "direct");
      // Decremented after ServePeer returns, so the slot covers the handshake, the port exchange
      // and the handover to the listener.
      --self->handshaking;
    });
    // A task the thread group refuses never runs, so its increment is undone here.
    if (!ok) --handshaking;
  }
}

// The server says a peer waits for us at its relay.
void Node::Impl::AnswerRelay(const std::string& ticket, const std::string& from) {
  {
    MutexLock lock(control.mu);
    // A relay is opened only for a peer in the current map, and only while the node is usable.
    if (!control.Usable() || control.PeerByKey(from) == nullptr) return;
  }
  auto stream = OpenRelay(life.WithTimeout(kHandshakeLimit), ticket);
  if (!stream) {
    Debug("relay: " + stream.error().Text());
    return;
  }
  ServePeer(std::move(*stream), "relay");
}

// The accepting side of a peer connection, direct or relayed.
void Node::Impl::ServePeer(std::unique_ptr<net::Stream> stream, std::string path) {
  auto reader = std::make_unique<FrameReader>(*stream);
  Context ctx = life.WithTimeout(kHandshakeLimit);
  // Filled by the handshake callback, which accepts only keys of peers in the current map and
  // copies the entry under control.mu.
  proto::MapNode peer;
  auto hs = ResponderHandshake(ctx, *stream, *reader, node, proto::kPeerPrologue,
                               [&](const crypto::PublicKey& k) -> Status {
                                 MutexLock lock(control.mu);
                                 if (!control.Usable()) return Fail(NotOnNetwork(control.Unavailable()));
                                 const auto* p = control.PeerByKey(proto::NodeKeyText(k));
                                 if (p == nullptr) return Fail("unknown peer key " + proto::NodeKeyText(k));
                                 peer = *p;
                                 return {};
                               });
  if (!hs) {
    Debug("peer " + stream->RemoteAddress() + ": " + hs.error().Text());
    return;
  }
  // The request comes as one frame of ciphertext plus tag; any other size is rejected before
  // decryption, which writes the plaintext over the frame's first kPortRequestSize bytes.
  auto frame = reader->Next(ctx);
  if (!frame || frame->size() != proto::kPortRequestSize + crypto::kAeadTagSize ||
      !hs->transport.recv.DecryptTo(*frame, {}, frame->first(proto::kPortRequestSize))) {
    Debug("peer " + peer.name + ": no valid port request");
    return;
  }
  auto req = proto::DecodePortRequest(frame->data());
  bool allowed;
  {
    MutexLock lock(control.mu);
    allowed = proto::PortAllowed(control.map.allowed_ports, req.port);
  }
  std::shared_ptr<ListenerState> listener;
  if (allowed) {
    MutexLock lock(listening.mu);
    if (auto it = listening.listeners.find(req.port); it != listening.listeners.end()) listener = it->second;
  }
  // A port the map doesn't allow is reported as such without a listener lookup, so such a peer
  // can't learn whether anything listens there.
  proto::PortStatus status = !allowed  ? proto::PortStatus::kNotAllowed
                             : listener ? proto::PortStatus::kAccepted
                                        : proto::PortStatus::kNotListening;
  // One status byte with room for the tag after it; EncryptTo seals it in place and the whole
  // buffer goes out as one frame.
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
  // If the listener closed since the lookup, Push hands the stream back and it is destroyed here.
  if (conn) listener->Push(std::move(*conn));
}

}  // namespace fwk::mesh

