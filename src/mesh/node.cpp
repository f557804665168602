/*
 * Brings a mesh node up and answers Network queries from the node's shared Impl state. Up
 * optionally verifies the team server's key and starts a shim, refuses an unenrolled device that
 * has no auth key, then runs Start. Start loads keys, fetches the server key, opens the data
 * listener, connects to control, saves node state, installs the first map and spawns the accept,
 * control and ping threads. Queries hold control.mu or links.mu briefly. Shutdown cancels, closes
 * the channel and tables, wakes relay waits, joins the threads and then clears state.
 */
#include "mesh/node.h"

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "crypto/random.h"
#include "mesh/direct.h"
#include "mesh/node_impl.h"
#include "mesh/state.h"
#include "net/url.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// Start gets 90 s in all.
constexpr auto kUpLimit = 90s;

// IPv6 text always holds a colon, so no colon means IPv4.
bool IsV4(std::string_view ip) { return ip.find(':') == std::string_view::npos; }

}  // namespace

// An empty reason falls back to a generic message.
Error NotOnNetwork(const std::string& why) {
  return Error(why.empty() ? "this device is not on the team network" : why);
}

Node::Impl::Impl(UpOptions o)
    : opts(std::move(o)),
      http({.resolve = opts.http.resolve, .extra_ca_file = opts.http.extra_ca_file, .max_idle_per_host = 2}) {
  uint16_t r = 0;
  crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  MutexLock lock(listening.mu);
  // r % 28000 is 0..27999, giving a first port in 32768..60767; e.g. r=30000 gives
  // 32768+2000=34768.
  listening.next_port = uint16_t(32768 + r % 28000);
}

void Node::Impl::Debug(std::string_view detail) const {
  if (opts.verbose) Log("mesh", detail);
}

Error Node::Impl::OffNetwork() const {
  MutexLock lock(control.mu);
  return NotOnNetwork(control.Unavailable());
}

Status Node::Impl::Start(const Context& ctx, const std::string& auth_key) {
  auto keys = LoadOrCreateKeys(opts.state_dir);
  if (!keys) return Fail(keys.error());
  machine = keys->machine;
  node = keys->node;
  node_key_text = proto::NodeKeyText(node.public_key);

  uint16_t stored_port = 0;
  // A port from an earlier run is reused when the saved state can be read; otherwise it is 0.
  if (auto st = ReadNodeState(opts.state_dir)) stored_port = st->port;

  // Start fetches the server key from control_url, which Up may already have pointed at the shim.
  auto key_text = FetchServerKey(ctx, control_url, opts.http);
  if (!key_text) return Fail(key_text.error());
  auto key = proto::ParseMachineKey(*key_text);
  if (!key) return Fail(Wrap("the team server's key", key.error()));
  server_key = *key;

  auto data = ListenData(stored_port);
  if (!data) return Fail(data.error());
  // data_port is left unchanged if the listener's address does not split.
  if (auto split = net::SplitHostPort(data->Address())) data_port = split->second;
  {
    MutexLock lock(control.mu);
    // Configured advertise addresses replace interface discovery.
    control.endpoints = opts.advertise.empty() ? InterfaceEndpoints(data_port) : opts.advertise;
  }

  auto session = Connect(ctx, auth_key);
  if (!session) return Fail(session.error());
  auto& [ch, first] = *session;

  NodeState st{first.self.id, first.self.name, first.self.addresses, data_port};
  // The channel is not installed yet, so it is closed here before failing.
  if (auto s = WriteNodeState(opts.state_dir, st); !s) {
    ch->Close();
    return Fail(s.error());
  }
  // The first map is installed only after the node state is saved.
  Install(ch, std::move(first));

  auto listener = std::make_shared<net::Listener>(std::move(*data));
  auto self = shared_from_this();
  // && stops at the first failed Spawn, so later threads never start; Up then calls Shutdown,
  // which joins the ones that did start.
  bool ok = threads.Spawn([self, listener] { self->AcceptLoop(*listener); }) &&
            threads.Spawn([self, ch] { self->ControlLoop(ch); }) &&
            threads.Spawn([self] { self->PingLoop(); });
  if (!ok) return Fail("the mesh node is closed");
  return {};
}

// Both tables are marked shut and emptied under their locks; listeners are shut and wires closed
// after the locks are released.
void Node::Impl::ShutTables(const std::string& why) {
  std::map<uint16_t, std::shared_ptr<ListenerState>> ls;
  {
    MutexLock lock(listening.mu);
    listening.shut = true;
    ls.swap(listening.listeners);
  }
  std::vector<std::shared_ptr<net::Stream>> all;
  {
    MutexLock lock(links.mu);
    links.shut = true;
    for (auto& [id, c] : links.conns) all.push_back(c.wire);
  }
  for (auto& [port, l] : ls) l->Shut(why);
  for (auto& w : all) w->Close();
}

void Node::Impl::Shutdown() {
  std::shared_ptr<MessageChannel> ch;
  std::map<std::string, std::shared_ptr<RelayWait>> waits;
  {
    MutexLock lock(control.mu);
    control.closed = true;
    ch = control.channel;
    waits.swap(control.relay_waits);
  }
  // life is cancelled before the join so that the loops can return.
  life.Cancel();
  if (ch) ch->Close();
  ShutTables("the mesh node is closed");
  // Each relay waiter receives an empty result along with the reason.
  for (auto& [id, w] : waits) w->Deliver("", "the mesh node is closed");
  threads.JoinAll();
  {
    MutexLock lock(links.mu);
    // Links are cleared only after JoinAll, when no loop thread is left to use them.
    links.conns.clear();
    links.accepted.clear();
  }
  {
    MutexLock lock(control.mu);
    control.channel.reset();
  }
  if (shim) shim->Close();
}

Result<std::shared_ptr<Node>> Up(const Context& ctx, UpOptions options) {
  if (auto s = MakeDirs(options.state_dir); !s) return Fail(s.error());
  auto impl = std::make_shared<Node::Impl>(options);
  impl->control_url = options.control_url;
  while (!impl->control_url.empty() && impl->control_url.back() == '/') impl->control_url.pop_back();
  // Unless direct, the server key is verified against the fingerprint and control traffic goes
  // through the shim, whose URL replaces control_url.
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
  // The shim may already be running, so Shutdown comes before failing.
  if (!Enrolled(options.state_dir) && options.auth_key.empty()) {
    impl->Shutdown();
    return Fail("this device has not joined a team yet");
  }
  // The auth key is used only to enroll; an enrolled device ignores it.
  std::string auth_key = Enrolled(options.state_dir) ? "" : options.auth_key;
  if (auto s = impl->Start(ctx.WithTimeout(kUpLimit), auth_key); !s) {
    impl->Shutdown();
    // Any Start failure is reported as ErrNotJoined, with the original error attached as its
    // cause.
    return Fail(Error(ErrNotJoined, std::string(ErrNotJoined.text) + ": " + s.error().Text()).WithCause(s.error()));
  }
  return std::make_shared<Node>(impl);
}

Node::Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() { Close(); }

void Node::Close() { impl_->Shutdown(); }

bool Node::Removed() const {
  MutexLock lock(impl_->control.mu);
  return impl_->control.deleted;
}

Result<std::unique_ptr<MeshListener>> Node::Listen(const std::string& address) { return impl_->Listen(address); }

Result<std::unique_ptr<net::Stream>> Node::Dial(const Context& ctx, const std::string& address) {
  return impl_->Dial(ctx, address);
}

// Own addresses map to this node's map entry, accepted callers to the peer holding their proved
// key, and anything else to the peer holding the ip. Entries with no user, or with tags, have no
// member identity.
Result<Identity> Node::WhoIs(const Context&, const std::string& remote_address) {
  auto split = net::SplitHostPort(remote_address);
  if (!split) return Fail(Wrap("whois " + remote_address, split.error()));
  // An accepted caller is known by the key it proved, whatever its address.
  std::optional<std::string> caller;
  {
    MutexLock lock(impl_->links.mu);
    if (auto it = impl_->links.accepted.find(remote_address); it != impl_->links.accepted.end()) caller = it->second;
  }
  const auto& c = impl_->control;
  MutexLock lock(c.mu);
  const proto::MapNode* n = nullptr;
  if (c.IsSelf(split->first)) {
    n = &c.map.self;
  } else if (caller) {
    n = c.PeerByKey(*caller);
  } else {
    n = c.PeerByIP(split->first);
  }
  if (n == nullptr || n->user.empty()) return Fail("unknown peer");
  if (!n->tags.empty()) return Fail("tagged node has no member identity");
  return Identity{n->user, n->name, n->id};
}

// Known peers report their online flag; otherwise only this node's own addresses count as online.
bool Node::PeerOnline(const Context&, const std::string& ip) {
  MutexLock lock(impl_->control.mu);
  if (const auto* p = impl_->control.PeerByIP(ip)) return p->online;
  return impl_->control.IsSelf(ip);
}

// The first IPv4 address of each peer is taken, and peers with none are skipped. The stable sort
// by creation time keeps map order for ties.
std::vector<std::string> Node::PeerIPs(const Context&) {
  std::vector<std::pair<Time, std::string>> found;
  {
    MutexLock lock(impl_->control.mu);
    for (const auto& p : impl_->control.map.peers) {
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

// The first IPv4 address wins; failing that, the first address of any kind; "" when there are
// none.
std::string Node::IPv4() {
  const auto& c = impl_->control;
  MutexLock lock(c.mu);
  for (const auto& a : c.ips) {
    if (IsV4(a)) return a;
  }
  return c.ips.empty() ? "" : c.ips.front();
}

// The peer's node key is read under control.mu, then its path is read under links.mu; the two
// locks are taken one after the other, never nested.
std::string Node::PathTo(const Context&, const std::string& ip) {
  std::string key;
  {
    MutexLock lock(impl_->control.mu);
    const auto* p = impl_->control.PeerByIP(ip);
    if (p == nullptr) return "";
    key = p->node_key;
  }
  MutexLock lock(impl_->links.mu);
  auto it = impl_->links.paths.find(key);
  return it == impl_->links.paths.end() ? "" : it->second.path;
}

const std::string& Node::PinnedKey() const { return impl_->pinned_key; }

std::vector<std::string> Node::Addresses() const {
  MutexLock lock(impl_->control.mu);
  return impl_->control.ips;
}

std::string Node::ControlURL() const { return impl_->control_url; }

}  // namespace fwk::mesh
