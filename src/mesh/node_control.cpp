// The control session: registering with the team server, the map it keeps
// sending, relay tickets, and removal.
#include <algorithm>

#include "base/json.h"
#include "mesh/direct.h"
#include "mesh/node_impl.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// PingLoop wakes on this period. Every third tick, 30 seconds apart, it also re-reads the
// interface endpoints.
constexpr auto kPingEvery = 10s;
// RunSession gives each Receive this long. If 35 seconds pass with no message, the session ends
// and ControlLoop reconnects.
constexpr auto kControlReadLimit = 35s;
// Bounds each reconnect attempt in ControlLoop, which includes the upgrade, the handshake and the
// register exchange.
constexpr auto kReconnectLimit = 30s;
// The reconnect sleep doubles from 1s up to this cap: 1, 2, 4, 8, 16, 30, 30 seconds.
constexpr auto kMaxBackoff = 30s;

// Refusals by the server end the node's membership for good.
inline const ErrorId kRefused{"refused by the team server"};

// The key refusal a refused registration's reason names, if any.
const ErrorId* KeyRefusal(std::string_view why) {
  // Only an exact match of the reason text selects a key error. Any other reason returns nullptr,
  // and the refusal carries no key cause.
  if (why == proto::kKeyUnknown) return &ErrKeyUnknown;
  if (why == proto::kKeyUsed) return &ErrKeyUsed;
  if (why == proto::kKeyExpired) return &ErrKeyExpired;
  return nullptr;
}

}  // namespace

// Scans the peers in order and returns the first match. The pointer points into control.map, so it
// is valid only while mu is held and the map is not replaced.
const proto::MapNode* Node::Impl::Control::PeerByKey(std::string_view key) const {
  for (const auto& p : map.peers) {
    if (p.node_key == key) return &p;
  }
  return nullptr;
}

// Only the peers list is searched. This node's own addresses sit in map.self, so callers check
// IsSelf first.
const proto::MapNode* Node::Impl::Control::PeerByIP(std::string_view ip) const {
  for (const auto& p : map.peers) {
    for (const auto& a : p.addresses) {
      if (a == ip) return &p;
    }
  }
  return nullptr;
}

bool Node::Impl::Control::IsSelf(std::string_view ip) const {
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

// A closed node reports closure even if it was also removed.
std::string Node::Impl::Control::Unavailable() const {
  if (closed) return "the mesh node is closed";
  return removed_why;
}

// Sets done before notifying, and Wait loops on done, so a delivery that comes before Wait starts
// is not lost. RunSession calls this with the server's answer, and ControlLoop calls it with an
// error when the session drops.
void RelayWait::Deliver(std::string t, std::string e) {
  MutexLock lock(mu);
  done = true;
  ticket = std::move(t);
  error = std::move(e);
  cv.notify_all();
}

Result<std::string> RelayWait::Wait(const Context& ctx) {
  // The callback wakes the wait when the context ends. It takes mu, so its notify cannot fall
  // between Wait's check and its sleep.
  auto reg = ctx.OnDone([this] {
    MutexLock lock(mu);
    cv.notify_all();
  });
  MutexLock lock(mu);
  while (!done && !ctx.Done()) cv.wait(lock);
  // Not done means the context ended first, so its error is returned.
  if (!done) return Fail(*ctx.Err());
  // A non-empty error makes the call fail even if a ticket came with it.
  if (!error.empty()) return Fail(error);
  return ticket;
}

// Opens the control channel and registers; the answer is the first map.
Result<std::pair<std::shared_ptr<MessageChannel>, proto::NetMap>> Node::Impl::Connect(const Context& ctx,
                                                                                    const std::string& auth_key) {
  auto up = http.Upgrade(ctx, {.url = control_url + std::string(proto::kControlPath)}, proto::kControlUpgrade);
  if (!up) return Fail(up.error());
  if (!up->stream) {
    int status = up->response.status;
    // These three statuses count as the host being offline (ErrHostOffline). Any other status gets
    // a generic message.
    if (status == 404 || status == 502 || status == 503) return Fail(ErrHostOffline);
    return Fail("the team server answered HTTP " + std::to_string(status) + " to the control connection");
  }
  auto reader = std::make_unique<FrameReader>(*up->stream, 64 * 1024);
  // The handshake uses the machine key and expects server_key. A server that does not hold that
  // key fails here.
  auto transport = InitiatorHandshake(ctx, *up->stream, *reader, machine, server_key, proto::kControlPrologue);
  if (!transport) {
    return Fail(Wrap("the team server did not complete the handshake for its key", transport.error()));
  }
  auto ch = std::make_shared<MessageChannel>(std::move(up->stream), std::move(reader), std::move(*transport));
  std::vector<std::string> endpoints;
  {
    // The endpoints are copied under the lock and sent after it is released, so no network I/O
    // happens under control.mu.
    MutexLock lock(control.mu);
    endpoints = control.endpoints;
  }
  // auth_key is empty on reconnects, because ControlLoop passes "".
  proto::Message reg{.type = std::string(proto::kRegister),
                     .node_key = node_key_text,
                     .hostname = opts.hostname,
                     .auth_key = auth_key,
                     .endpoints = std::move(endpoints),
                     .region_links = true};
  if (auto s = ch->Send(ctx, json::Encode(reg)); !s) return Fail(Wrap("register", s.error()));
  auto answer = ch->Receive(ctx);
  if (!answer) return Fail(Wrap("register", answer.error()));
  auto m = json::Decode<proto::Message>(*answer);
  if (!m) return Fail(Wrap("register", m.error()));
  // Only a map message that carries a map counts as success. That map becomes the first one
  // Install stores.
  if (m->type == proto::kMap && m->map) return std::pair{ch, std::move(*m->map)};
  // The channel is closed on every other answer.
  ch->Close();
  if (m->type == proto::kRemoved) {
    // Wrapping the error as kRefused with an ErrRemoved cause lets ControlLoop test Is(kRefused)
    // and Is(ErrRemoved) to decide on Remove and its deleted flag.
    return Fail(Error(kRefused, "registration refused: " + m->error).WithCause(Error(ErrRemoved)));
  }
  if (m->type == proto::kRefused) {
    Error refused(kRefused, "registration refused: " + m->error);
    // The key error is attached as the cause, so callers can tell unknown, used and expired keys
    // apart.
    if (const ErrorId* key = KeyRefusal(m->error)) return Fail(std::move(refused).WithCause(Error(*key)));
    return Fail(std::move(refused));
  }
  return Fail("register: unexpected answer " + Quote(m->type));
}

void Node::Impl::Install(std::shared_ptr<MessageChannel> ch, proto::NetMap first) {
  MutexLock lock(control.mu);
  control.channel = std::move(ch);
  // ips is copied from first before first is moved into map. Reversing these two lines would read
  // a moved-from object.
  control.ips = first.self.addresses;
  control.map = std::move(first);
}

void Node::Impl::ControlLoop(std::shared_ptr<MessageChannel> ch) {
  Clock::duration backoff = 1s;
  for (;;) {
    RunSession(ch);
    {
      MutexLock lock(control.mu);
      // The channel is cleared only if it is still this session's own channel.
      if (control.channel == ch) control.channel.reset();
      // Pending Ask calls fail at once rather than wait out their contexts. Clearing the table
      // leaves Ask's forget nothing to erase.
      for (auto& [id, w] : control.relay_waits) w->Deliver("", "lost the connection to the team server");
      control.relay_waits.clear();
      // A closed or removed node stops reconnecting.
      if (!control.Usable()) return;
    }
    Debug("control connection lost; reconnecting");
    ch.reset();
    while (!ch) {
      // Each attempt is derived from life, so Close cancels it. The empty auth key is used because
      // the node has registered already.
      auto session = Connect(life.WithTimeout(kReconnectLimit), "");
      if (session) {
        ch = session->first;
        Install(ch, std::move(session->second));
        // Closes connections to peers that left the map while the node was disconnected.
        OnMap();
        backoff = 1s;
        break;
      }
      // A refusal ends membership for good. It is a deletion only when the cause is ErrRemoved.
      if (session.error().Is(kRefused)) {
        Remove(session.error().Text(), session.error().Is(ErrRemoved));
        return;
      }
      Debug("reconnect: " + session.error().Text());
      // Sleep returns false once life is cancelled, which ends the loop.
      if (!life.Sleep(backoff)) return;
      backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
    }
  }
}

void Node::Impl::RunSession(const std::shared_ptr<MessageChannel>& ch) {
  for (;;) {
    auto text = ch->Receive(life.WithTimeout(kControlReadLimit));
    if (!text) {
      Debug("control: " + text.error().Text());
      break;
    }
    auto m = json::Decode<proto::Message>(*text);
    // Messages that fail to decode are skipped, not treated as fatal.
    if (!m) continue;
    if (m->type == proto::kMap && m->map) {
      {
        MutexLock lock(control.mu);
        control.map = std::move(*m->map);
        // The map is replaced wholesale, and ips is refreshed from it.
        control.ips = control.map.self.addresses;
      }
      // OnMap runs outside control.mu because it takes control.mu and links.mu itself, one after
      // the other.
      OnMap();
    } else if (m->type == proto::kRelayTicket) {
      std::shared_ptr<RelayWait> w;
      {
        MutexLock lock(control.mu);
        // The waiter is taken out of the table before delivery, so each id is answered once. An id
        // that Ask already forgot is ignored.
        if (auto it = control.relay_waits.find(m->id); it != control.relay_waits.end()) {
          w = it->second;
          control.relay_waits.erase(it);
        }
      }
      if (w) w->Deliver(m->ticket, m->error);
    } else if (m->type == proto::kRelayOffer) {
      // Offers run on their own threads, so the session keeps reading. shared_from_this keeps the
      // Impl alive while they run.
      auto self = shared_from_this();
      threads.Spawn([self, ticket = m->ticket, from = m->from] { self->AnswerRelay(ticket, from); });
    } else if (m->type == proto::kRegionOffer) {
      auto self = shared_from_this();
      threads.Spawn([self, link = m->ticket, from = m->from, region = m->region] {
        self->AnswerRegion(from, region, link);
      });
    } else if (m->type == proto::kRemoved || m->type == proto::kRefused) {
      // An empty reason falls back to ErrRemoved's text.
      Remove(m->error.empty() ? ErrRemoved.text : m->error, m->type == proto::kRemoved);
      break;
    }
  }
  ch->Close();
}

// Connections to devices that left the map end with them.
void Node::Impl::OnMap() {
  std::vector<std::string> keys;
  {
    MutexLock lock(control.mu);
    // The keys are collected under control.mu and sorted afterwards, so the check under links.mu
    // can use binary_search.
    for (const auto& p : control.map.peers) keys.push_back(p.node_key);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::shared_ptr<net::Stream>> gone;
  {
    MutexLock lock(links.mu);
    for (auto& [id, c] : links.conns) {
      // Connections whose peer key is this node's own are kept.
      if (c.peer_key != node_key_text && !std::binary_search(keys.begin(), keys.end(), c.peer_key)) {
        gone.push_back(c.wire);
      }
    }
  }
  // Wires are closed after links.mu is released.
  for (auto& w : gone) w->Close();
}

// The server deleted this device: every listener and connection ends.
void Node::Impl::Remove(std::string why, bool by_deletion) {
  Debug(why);
  {
    MutexLock lock(control.mu);
    // The control part is marked first and the tables are shut after, so anyone who finds a table
    // shut gets the reason from control.
    control.removed = true;
    control.removed_why = why;
    control.deleted = by_deletion;
    control.map.peers.clear();
  }
  ShutTables(why);
}

void Node::Impl::PingLoop() {
  for (int tick = 1; life.Sleep(kPingEvery); ++tick) {
    std::shared_ptr<MessageChannel> ch;
    std::optional<std::vector<std::string>> changed;
    {
      MutexLock lock(control.mu);
      ch = control.channel;
      // With advertise set, the reported endpoints never change. Otherwise every third tick
      // compares the current interfaces with what was last sent.
      if (tick % 3 == 0 && opts.advertise.empty()) {
        auto now = InterfaceEndpoints(data_port);
        // Stores the new list in control.endpoints and in changed at once.
        if (now != control.endpoints) changed = control.endpoints = now;
      }
    }
    // While reconnecting there is no channel, so the tick is skipped.
    if (!ch) continue;
    // A change is sent as an endpoints message in place of the ping.
    proto::Message m{.type = std::string(changed ? proto::kEndpoints : proto::kPing)};
    if (changed) m.endpoints = *changed;
    // A failure shows in the reader, which reconnects.
    (void)ch->Send(life.WithTimeout(kPingEvery), json::Encode(m));
  }
}

// Asks the server over the control channel: for a ticket that pairs this
// node with the peer at the server's relay, or to send the peer to a region.
Result<std::string> Node::Impl::Ask(const Context& ctx, proto::Message m) {
  std::shared_ptr<MessageChannel> ch;
  auto w = std::make_shared<RelayWait>();
  std::string id;
  {
    MutexLock lock(control.mu);
    ch = control.channel;
    if (!ch) return Fail("not connected to the team server");
    // Ids are decimal counters ("1", "2", ...). The waiter is registered before the send, so an
    // answer that arrives quickly still finds it.
    id = std::to_string(control.next_relay++);
    control.relay_waits[id] = w;
  }
  auto forget = [&] {
    MutexLock lock(control.mu);
    control.relay_waits.erase(id);
  };
  m.id = id;
  if (auto s = ch->Send(ctx, json::Encode(m)); !s) {
    forget();
    return Fail(s.error());
  }
  auto ticket = w->Wait(ctx);
  // The entry is erased on every path, since a timed-out wait leaves it in the table.
  forget();
  return ticket;
}

Result<std::unique_ptr<net::Stream>> Node::Impl::OpenRelay(const Context& ctx, const std::string& ticket) {
  net::ClientRequest req{.url = control_url + std::string(proto::kRelayPath)};
  // The ticket from Ask goes in a header of the relay upgrade request.
  req.headers.Set(proto::kRelayTicketHeader, ticket);
  auto up = http.Upgrade(ctx, std::move(req), proto::kRelayUpgrade);
  if (!up) return Fail(up.error());
  // No stream means the server answered with a plain HTTP status instead of upgrading.
  if (!up->stream) return Fail("the team server answered HTTP " + std::to_string(up->response.status));
  return std::move(up->stream);
}

}  // namespace fwk::mesh
