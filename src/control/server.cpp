/*
 * Runs the team coordination server. A TCP client API lets devices fetch the server key, open a
 * Noise control channel and meet through relay tickets, and a Unix-socket admin API manages users,
 * keys and nodes in the Store. Each control connection registers and then becomes a Session in
 * `sessions`: its reader loop handles endpoint, relay and region-link messages, while a writer
 * thread pushes a fresh net map whenever `changes` advances and pings otherwise. `mu` guards the
 * sessions, the tickets and the relay map that the background reload thread replaces.
 * CoordServer::New opens the store; Serve binds both listeners, runs the reload and expiry threads
 * and blocks until its context ends.
 */
#include "control/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/thread_group.h"
#include "control/admin.h"
#include "control/store.h"
#include "crypto/random.h"
#include "mesh/channel.h"
#include "net/router.h"
#include "net/server.h"
#include "proto/keys.h"
#include "proto/messages.h"
#include "proto/region.h"

namespace fwk::control {

using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeLimit = 10s;
// One read may wait 35 s, a little over three 10-second pings. A device that misses that many
// pings ends its session.
constexpr auto kReadLimit = 35s;  // nodes ping every 10 s
constexpr auto kPingEvery = 10s;
constexpr auto kWriteLimit = 10s;
// A ticket is accepted for 30 s after HandleRelay issues it.
constexpr auto kTicketLife = 30s;
// The first side to arrive waits at most 20 s for its partner.
constexpr auto kRelayWait = 20s;
constexpr std::string_view kVersion = "framewick-control 1";

// A device's live control channel.
struct Session {
  uint64_t node_id = 0;
  std::string node_key;
  std::shared_ptr<mesh::MessageChannel> ch;
  Context ctx;
  // Set from the registration message. HandleRegionLink refuses to offer region meetings to a
  // device that did not set it.
  bool region_links = false;  // it meets peers at relay regions
};

// Two nodes meet at the relay under one ticket; the server splices them.
struct Ticket {
  Clock::time_point expires;
  std::mutex mu;
  std::condition_variable cv;
  int arrivals = 0;
  std::unique_ptr<net::Stream> waiting;  // the first to arrive, until the second takes it
  bool taken = false;
};

void SendJson(net::ResponseWriter& w, int status, const std::string& body) { w.Send(status, body, "application/json"); }

void SendError(net::ResponseWriter& w, int status, const std::string& text) {
  SendJson(w, status, json::Encode(api::ErrorAnswer{text}));
}

std::optional<uint64_t> ParseID(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects empty text, trailing characters and out-of-range values. For example, "12a", "" and
  // "-1" all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

struct CoordServer::Impl {
  ServerConfig cfg;
  std::unique_ptr<Store> store;
  crypto::KeyPair key{};
  ChangeSignal changes;
  ThreadGroup threads;

  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::shared_ptr<Ticket>> tickets;
  DERPMap derp_map;

  std::unique_ptr<net::Server> client_api;
  std::unique_ptr<net::Server> admin_api;

  void Warn(std::string_view detail) const {
    if (cfg.log_level <= 2) Log("control", detail);
  }
  void Debug(std::string_view detail) const {
    if (cfg.log_level <= 0) Log("control", detail);
  }

  // --- The client protocol ---

  void ServeKey(net::Request&, net::ResponseWriter& w) {
    // Served without authentication. Devices need this public key before they can start the Noise
    // handshake.
    SendJson(w, 200, json::Value{{"publicKey", proto::MachineKeyText(key.public_key)}}.dump());
  }

  void ServeControl(net::Request& req, net::ResponseWriter& w) {
    if (!net::EqualFold(req.headers.Get("Upgrade"), proto::kControlUpgrade)) {
      w.Send(426, "want Upgrade: " + std::string(proto::kControlUpgrade) + "\n");
      return;
    }
    auto stream = w.Upgrade(proto::kControlUpgrade);
    if (!stream) return;
    auto reader = std::make_unique<mesh::FrameReader>(**stream, 64 * 1024);
    // One 10-second budget covers both the handshake and the first message.
    Context hctx = req.ctx.WithTimeout(kHandshakeLimit);
    auto hs = mesh::ResponderHandshake(hctx, **stream, *reader, key, proto::kControlPrologue,
                                       [](const crypto::PublicKey&) -> Status { return {}; });
    if (!hs) {
      Debug("control handshake from " + req.remote_address + ": " + hs.error().Text());
      return;
    }
    auto ch = std::make_shared<mesh::MessageChannel>(std::move(*stream), std::move(reader), std::move(hs->transport));
    auto first = ch->Receive(hctx);
    if (!first) return;
    auto m = json::Decode<proto::Message>(*first);
    // The first message must be a registration carrying a parseable node key. Anything else is
    // refused, and the connection ends.
    if (!m || m->type != proto::kRegister || !proto::ParseNodeKey(m->node_key)) {
      Refuse(*ch, hctx, "the first message must be a registration");
      return;
    }
    Registration r{proto::MachineKeyText(hs->remote), m->node_key, m->hostname, m->auth_key, m->endpoints};
    auto node = store->Register(r, Now());
    if (!node) {
      // Unknown devices get a kRemoved answer, refused registrations get the refusal's text, and
      // other failures get a generic message while the detail goes only to the log.
      if (node.error().Is(kUnknownDevice)) {
        Debug("registration of " + Quote(m->hostname) + " refused: " + node.error().Text());
        Refuse(*ch, hctx, node.error().Text(), proto::kRemoved);
      } else if (node.error().Is(kRegistrationRefused)) {
        Debug("registration of " + Quote(m->hostname) + " refused: " + node.error().Text());
        Refuse(*ch, hctx, node.error().Text());
      } else {
        Warn("register " + Quote(m->hostname) + ": " + node.error().Text());
        Refuse(*ch, hctx, "the team server could not register this device");
      }
      return;
    }
    RunSession(req, ch, *node, m->region_links);
  }

  void Refuse(mesh::MessageChannel& ch, const Context& ctx, const std::string& why,
              std::string_view type = proto::kRefused) {
    (void)ch.Send(ctx, json::Encode(proto::Message{.type = std::string(type), .error = why}));
  }

  void RunSession(net::Request& req, const std::shared_ptr<mesh::MessageChannel>& ch, const NodeRow& node,
                  bool region_links) {
    // The session's context derives from the request's context, so the session ends when the
    // request ends or when the session is replaced.
    auto session = std::make_shared<Session>(Session{node.id, node.node_key, ch, req.ctx.WithCancel(), region_links});
    std::shared_ptr<Session> old;
    {
      std::lock_guard lock(mu);
      auto& slot = sessions[node.id];
      old = slot;
      // The swap happens under mu, but the old session is cancelled after the lock is released.
      // The old reader then falls out of its loop on its own.
      slot = session;
    }
    // A device has one map stream; a newer one replaces the older.
    if (old) {
      old->ctx.Cancel();
      old->ch->Close();
    }
    // The notify tells every writer that this node is now online.
    changes.Notify();
    std::thread writer([this, session] { WriteMaps(*session); });
    for (;;) {
      auto text = ch->Receive(session->ctx.WithTimeout(kReadLimit));
      // Breaks on a timeout, on cancellation or on a closed channel. Undecodable messages are
      // skipped and do not end the session.
      if (!text) break;
      auto m = json::Decode<proto::Message>(*text);
      if (!m) continue;
      if (m->type == proto::kEndpoints) {
        if (store->SetEndpoints(node.id, m->endpoints)) changes.Notify();
      } else if (m->type == proto::kRelay) {
        HandleRelay(*session, *m);
      } else if (m->type == proto::kRegionLink) {
        HandleRegionLink(*session, *m);
      }
    }
    session->ctx.Cancel();
    ch->Close();
    // The context is cancelled and the channel closed first, so the writer thread stops before it
    // is joined.
    writer.join();
    bool current = false;
    {
      std::lock_guard lock(mu);
      // Only the session still in the slot is erased. When a replaced session ends, it therefore
      // neither removes its successor nor stamps last_seen while the device is still connected.
      if (auto it = sessions.find(node.id); it != sessions.end() && it->second == session) {
        sessions.erase(it);
        current = true;
      }
    }
    if (current) {
      (void)store->Touch(node.id, Now());
      changes.Notify();
    }
  }

  // Sends the map now and after every change; pings in between.
  void WriteMaps(Session& s) {
    // Starts empty, so the first pass always sends a map.
    std::optional<uint64_t> sent;
    for (;;) {
      uint64_t gen = changes.Generation();
      std::string message;
      if (gen != sent) {
        auto map = MapFor(s.node_id);
        // A failed map build sends a ping and leaves `sent` unchanged, so the next pass tries the
        // map again.
        if (!map) {
          Warn("map: " + map.error().Text());
          message = json::Encode(proto::Message{.type = std::string(proto::kPing)});
        } else if (!*map) {
          (void)s.ch->Send(s.ctx.WithTimeout(kWriteLimit),
                           json::Encode(proto::Message{.type = std::string(proto::kRemoved),
                                                       .error = "this device was removed from the team network"}));
          s.ctx.Cancel();
          s.ch->Close();
          return;
        } else {
          message = json::Encode(proto::Message{.type = std::string(proto::kMap), .map = std::move(**map)});
          sent = gen;
        }
      } else {
        message = json::Encode(proto::Message{.type = std::string(proto::kPing)});
      }
      if (!s.ch->Send(s.ctx.WithTimeout(kWriteLimit), message)) {
        s.ctx.Cancel();
        s.ch->Close();
        return;
      }
      // kPingEvery bounds the wait, so while nothing changes the loop sends a ping each time
      // round.
      changes.Wait(gen, s.ctx, kPingEvery);
      if (s.ctx.Done()) return;
    }
  }

  // Null when the node no longer exists.
  Result<std::optional<proto::NetMap>> MapFor(uint64_t id) {
    // The store is read outside mu. Only the snapshot of online nodes and the meeting regions are
    // taken under the lock.
    auto nodes = store->ListNodes();
    if (!nodes) return Fail(nodes.error());
    std::set<uint64_t> online, region_links;
    std::vector<proto::Region> regions;
    {
      std::lock_guard lock(mu);
      for (const auto& [nid, s] : sessions) {
        online.insert(nid);
        if (s->region_links) region_links.insert(nid);
      }
      regions = MeetingRegions(derp_map);
    }
    proto::NetMap map;
    bool found = false;
    for (const auto& n : *nodes) {
      proto::MapNode m{.id = std::to_string(n.id),
                       .name = n.given_name,
                       .user = n.user,
                       .tags = {},
                       .addresses = {n.ipv4, n.ipv6},
                       .node_key = n.node_key,
                       .endpoints = n.endpoints,
                       .online = online.contains(n.id),
                       .created = n.created,
                       .last_seen = n.last_seen.value_or(Time{}),
                       .region_links = region_links.contains(n.id)};
      if (n.id == id) {
        map.self = std::move(m);
        found = true;
      } else {
        map.peers.push_back(std::move(m));
      }
    }
    // nullopt here tells WriteMaps to send kRemoved. Policy, domain and regions are only filled
    // for a node that still exists.
    if (!found) return std::optional<proto::NetMap>();
    map.allowed_ports = cfg.policy.member_ports;
    map.domain = cfg.base_domain;
    map.regions = std::move(regions);
    return std::optional<proto::NetMap>(std::move(map));
  }

  // A node asks to reach a peer through the relay: both get the ticket, the
  // peer with the asker's key so it knows whom to expect.
  void HandleRelay(Session& from, const proto::Message& m) {
    std::shared_ptr<Session> to;
    // 32 random bytes give a 64-hex-digit ticket.
    std::string ticket = Hex(crypto::RandomBytes(32));
    {
      std::lock_guard lock(mu);
      for (const auto& [id, s] : sessions) {
        // Looks the peer up by node key. The asker's own session is skipped even when its node key
        // matches.
        if (s->node_key == m.peer && id != from.node_id) to = s;
      }
      auto now = Clock::now();
      // Expired tickets are pruned on every relay request. ServeRelay's Forget removes the ones
      // that were used.
      for (auto it = tickets.begin(); it != tickets.end();) {
        it = it->second->expires < now ? tickets.erase(it) : std::next(it);
      }
      // A ticket is created only when the peer is connected, and the peer gets its offer before
      // the asker gets the ticket.
      if (to) {
        auto t = std::make_shared<Ticket>();
        t->expires = now + kTicketLife;
        tickets[ticket] = t;
      }
    }
    Context ctx = from.ctx.WithTimeout(kWriteLimit);
    if (!to) {
      (void)from.ch->Send(ctx, json::Encode(proto::Message{.type = std::string(proto::kRelayTicket),
                                                           .id = m.id,
                                                           .error = "the device is not connected to the team server"}));
      return;
    }
    (void)to->ch->Send(to->ctx.WithTimeout(kWriteLimit),
                       json::Encode(proto::Message{.type = std::string(proto::kRelayOffer), .from = from.node_key,
                                                   .ticket = ticket}));
    (void)from.ch->Send(ctx, json::Encode(proto::Message{.type = std::string(proto::kRelayTicket), .id = m.id,
                                                         .ticket = ticket}));
  }

  // A node asks the peer to meet it at a region: the peer gets the asker's
  // key, the region and the link ID; the asker learns whether it was told.
  // Only a few bytes pass here; the link itself never does.
  void HandleRegionLink(Session& from, const proto::Message& m) {
    std::shared_ptr<Session> to;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, s] : sessions) {
        if (s->node_key == m.peer && id != from.node_id) to = s;
      }
    }
    std::string error;
    // The reply to the asker reuses kRelayTicket, and an empty error means the offer was sent. The
    // link ID is checked only after both the connection and region_links checks pass.
    if (!to) error = "the device is not connected to the team server";
    else if (!to->region_links) error = "the device does not meet at relay regions";
    else if (!proto::ValidLinkID(m.ticket)) error = "malformed link ID";
    if (error.empty()) {
      (void)to->ch->Send(to->ctx.WithTimeout(kWriteLimit),
                         json::Encode(proto::Message{.type = std::string(proto::kRegionOffer), .from = from.node_key,
                                                     .ticket = m.ticket, .region = m.region}));
    }
    (void)from.ch->Send(from.ctx.WithTimeout(kWriteLimit),
                        json::Encode(proto::Message{.type = std::string(proto::kRelayTicket), .id = m.id, .error = error}));
  }

  // Pairs the two upgraded requests of one ticket and splices them. The
  // nodes run their own Noise end to end, so only ciphertext passes here.
  void ServeRelay(net::Request& req, net::ResponseWriter& w) {
    std::string id = req.headers.Get(proto::kRelayTicketHeader);
    std::shared_ptr<Ticket> t;
    {
      std::lock_guard lock(mu);
      // Expired tickets that are still in the map are treated as unknown.
      if (auto it = tickets.find(id); it != tickets.end() && it->second->expires > Clock::now()) t = it->second;
    }
    if (!t || !net::EqualFold(req.headers.Get("Upgrade"), proto::kRelayUpgrade)) {
      w.Send(404, "unknown relay ticket\n");
      return;
    }
    bool first;
    {
      std::lock_guard lock(t->mu);
      // A third arrival, or any arrival after the ticket is closed, gets 404 before its request is
      // upgraded.
      if (t->taken || t->arrivals >= 2) {
        w.Send(404, "unknown relay ticket\n");
        return;
      }
      first = t->arrivals++ == 0;
    }
    auto stream = w.Upgrade(proto::kRelayUpgrade);
    if (!stream) {
      std::lock_guard lock(t->mu);
      // A failed upgrade closes the ticket and wakes the other side, so that side stops waiting.
      t->taken = true;
      t->cv.notify_all();
      return;
    }
    Context wait = req.ctx.WithTimeout(kRelayWait);
    // Wakes the condition variable when the 20-second wait or the request ends, so the predicates
    // below re-check wait.Done().
    auto reg = wait.OnDone([t] {
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    });
    std::unique_lock lock(t->mu);
    if (first) {
      t->waiting = std::move(*stream);
      t->cv.notify_all();
      // The first side only parks its stream. The second side does the splice, and this handler
      // returns once the stream is taken or the wait ends.
      t->cv.wait(lock, [&] { return t->taken || wait.Done(); });
      t->taken = true;
      t->waiting.reset();  // nobody came: the waiting side sees its stream end
      lock.unlock();
      Forget(id);
      return;
    }
    t->cv.wait(lock, [&] { return t->waiting || t->taken || wait.Done(); });
    // The first side closed the ticket without leaving a stream, so this side gives up.
    if (!t->waiting) return;
    std::unique_ptr<net::Stream> partner = std::move(t->waiting);
    t->taken = true;
    t->cv.notify_all();
    lock.unlock();
    Forget(id);
    // The splice runs on the second side's request, bounded by that request's context.
    net::Splice(req.ctx, **stream, *partner);
  }

  // The ticket leaves the map here. Handlers still holding the shared_ptr keep the Ticket object
  // alive.
  void Forget(const std::string& id) {
    std::lock_guard lock(mu);
    tickets.erase(id);
  }

  // --- The administrative API ---

  net::Router AdminRoutes() {
    net::Router r;
    r.Handle("GET", "/v1/version", [](net::Request&, net::ResponseWriter& w) {
      SendJson(w, 200, json::Encode(api::Version{std::string(kVersion)}));
    });
    r.Handle("GET", "/v1/users", [this](net::Request& req, net::ResponseWriter& w) {
      auto users = store->ListUsers(req.Query("name"));
      if (!users) return SendError(w, 500, users.error().Text());
      api::Users out;
      for (auto& u : *users) out.users.push_back({u.id, u.name, u.created});
      SendJson(w, 200, json::Encode(out));
    });
    r.Handle("POST", "/v1/users", [this](net::Request& req, net::ResponseWriter& w) {
      auto in = json::Decode<api::CreateUser>(req.body);
      if (!in) return SendError(w, 400, in.error().Text());
      auto u = store->CreateUser(in->name);
      // Name conflicts map to 409, and any other failure maps to 400.
      if (!u) return SendError(w, u.error().Is(kConflict) ? 409 : 400, u.error().Text());
      SendJson(w, 200, json::Encode(api::UserAnswer{{u->id, u->name, u->created}}));
    });
    r.Handle("DELETE", "/v1/users/{id}", [this](net::Request& req, net::ResponseWriter& w) {
      auto id = ParseID(req.Param("id"));
      if (!id) return SendError(w, 400, "bad user id " + Quote(req.Param("id")));
      auto s = store->DeleteUser(*id);
      // Status codes: kNotFound gives 404, kConflict gives 409 and anything else gives 500.
      if (!s) return SendError(w, s.error().Is(kNotFound) ? 404 : s.error().Is(kConflict) ? 409 : 500, s.error().Text());
      SendJson(w, 200, "{}");
    });
    r.Handle("POST", "/v1/preauthkeys", [this](net::Request& req, net::ResponseWriter& w) {
      auto in = json::Decode<api::PreAuthKeyRequest>(req.body);
      if (!in) return SendError(w, 400, in.error().Text());
      auto key = store->CreatePreAuthKey(in->user, in->reusable, in->ephemeral, in->expiration);
      if (!key) return SendError(w, key.error().Is(kNotFound) ? 404 : 500, key.error().Text());
      SendJson(w, 200, json::Encode(api::PreAuthKeyAnswer{{*key, in->user, in->reusable, in->ephemeral, in->expiration}}));
    });
    r.Handle("GET", "/v1/nodes", [this](net::Request&, net::ResponseWriter& w) {
      auto nodes = store->ListNodes();
      if (!nodes) return SendError(w, 500, nodes.error().Text());
      api::Nodes out;
      // The lock stays held while the list is built, so every node's online flag comes from one
      // consistent view of sessions.
      std::lock_guard lock(mu);
      for (auto& n : *nodes) {
        out.nodes.push_back({n.id, n.given_name, n.user, {n.ipv4, n.ipv6}, sessions.contains(n.id), n.last_seen});
      }
      SendJson(w, 200, json::Encode(out));
    });
    r.Handle("DELETE", "/v1/nodes/{id}", [this](net::Request& req, net::ResponseWriter& w) {
      auto id = ParseID(req.Param("id"));
      if (!id) return SendError(w, 400, "bad node id " + Quote(req.Param("id")));
      auto s = store->DeleteNode(*id);
      if (!s) return SendError(w, s.error().Is(kNotFound) ? 404 : 500, s.error().Text());
      // Notifying makes each writer rebuild its map. The deleted node's own writer then finds
      // itself missing.
      changes.Notify();  // its own map stream learns it is gone and ends
      SendJson(w, 200, "{}");
    });
    return r;
  }

  // Re-reads the relay map files the host keeps current.
  void ReloadDERPMaps(const Context& ctx) {
    // Sleeps before the first read, so the map starts as cfg.derp_map. Regions from later paths
    // override those with the same ID from earlier ones.
    while (ctx.Sleep(cfg.derp_update_frequency)) {
      DERPMap merged;
      bool ok = true;
      for (const auto& p : cfg.derp_paths) {
        auto map = readDERPMap(p);
        if (!map) {
          Warn("relays: " + map.error().Text());
          ok = false;
          break;
        }
        for (auto& [id, region] : map->regions) merged.regions[id] = std::move(region);
      }
      // Any unreadable file skips the whole reload and keeps the previous map.
      if (!ok) continue;
      std::lock_guard lock(mu);
      derp_map = std::move(merged);
    }
  }

  // Ephemeral devices go once they have been away for the inactivity time.
  void ExpireEphemeral(const Context& ctx) {
    if (cfg.ephemeral_inactivity_timeout.count() <= 0) return;
    // Checks every half-timeout, but at least once a minute. For example, a 30-minute timeout
    // checks every 60 s, and a 90-second timeout every 45 s.
    while (ctx.Sleep(std::min<Clock::duration>(cfg.ephemeral_inactivity_timeout / 2, 60s))) {
      auto nodes = store->ListNodes();
      if (!nodes) continue;
      bool changed = false;
      for (const auto& n : *nodes) {
        bool online;
        {
          std::lock_guard lock(mu);
          online = sessions.contains(n.id);
        }
        // Only ephemeral nodes that are offline and have a last_seen older than the timeout are
        // deleted. A node without last_seen is never deleted here.
        if (n.ephemeral && !online && n.last_seen && Now() - *n.last_seen > cfg.ephemeral_inactivity_timeout) {
          changed = store->DeleteNode(n.id).has_value() || changed;
        }
      }
      if (changed) changes.Notify();
    }
  }
};

Result<std::unique_ptr<CoordServer>> CoordServer::New(ServerConfig cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  // The server's key pair is derived from the configured Noise private key.
  impl->key = crypto::KeyPairOf(impl->cfg.noise_key);
  impl->derp_map = impl->cfg.derp_map;
  auto store = Store::Open(impl->cfg.db_path, impl->cfg.wal, impl->cfg.v4, impl->cfg.v6);
  if (!store) return Fail(store.error());
  impl->store = std::move(*store);
  return std::unique_ptr<CoordServer>(new CoordServer(std::move(impl)));
}

CoordServer::CoordServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CoordServer::~CoordServer() = default;

std::string CoordServer::Version() { return std::string(kVersion); }

Status CoordServer::Serve(const Context& ctx) {
  Impl& s = *impl_;
  net::Router client;
  // The handlers capture Impl by reference, so stop() must run before Serve returns on every path.
  client.Handle("GET", std::string(proto::kKeyPath), [&s](net::Request& req, net::ResponseWriter& w) { s.ServeKey(req, w); });
  client.Handle("GET", std::string(proto::kControlPath),
                [&s](net::Request& req, net::ResponseWriter& w) { s.ServeControl(req, w); });
  client.Handle("GET", std::string(proto::kRelayPath),
                [&s](net::Request& req, net::ResponseWriter& w) { s.ServeRelay(req, w); });
  s.client_api = std::make_unique<net::Server>(std::move(client), net::ServerOptions{.name = "control"});
  s.admin_api = std::make_unique<net::Server>(s.AdminRoutes(), net::ServerOptions{.name = "control admin"});
  auto stop = [&] {
    s.client_api->Stop();
    s.admin_api->Stop();
  };
  // If either listener fails, both servers are stopped before the error is returned.
  if (auto bound = s.client_api->ListenTcp(s.cfg.listen_addr); !bound) {
    stop();
    return Fail(bound.error());
  }
  if (auto s_ok = s.admin_api->ListenUnix(s.cfg.unix_socket, s.cfg.unix_socket_mode); !s_ok) {
    stop();
    return Fail(Wrap("admin socket", s_ok.error()));
  }
  Context life = ctx.WithCancel();
  if (s.cfg.derp_auto_update) s.threads.Spawn([&s, life] { s.ReloadDERPMaps(life); });
  s.threads.Spawn([&s, life] { s.ExpireEphemeral(life); });

  // Blocks until the context ends, waking once an hour.
  while (life.Sleep(std::chrono::hours(1))) {
  }
  life.Cancel();
  // The background threads are joined before the servers stop.
  s.threads.JoinAll();
  stop();
  struct stat st{};
  // lstat does not follow symlinks, so only an actual socket at that path is unlinked.
  if (::lstat(s.cfg.unix_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(s.cfg.unix_socket.c_str());
  return {};
}

}  // namespace fwk::control
