/*
 * Serves the Network interface from loopback addresses: each computer binds real TCP listeners on
 * its own 127.x address and dials out from it, and a fixed table maps addresses to identities.
 * Start checks the table and claims a presence port that a background thread keeps draining, while
 * PeerOnline probes other peers' presence ports. Listeners share a ListenerState that Loopback
 * tracks through weak pointers, so Close can shut every listener still alive before it cancels
 * life_ and joins the presence thread. The table travels as comma-separated
 * ip=member/device/node-id text.
 */
#include "mesh/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/fd.h"
#include "mesh/node.h"
#include "net/listener.h"
#include "net/url.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// Strips only spaces, tabs and newlines, and only at the two ends; inner whitespace is kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<in_addr> LoopbackAddr(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  if ((ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
  return a;
}

// Each entry must be a loopback address and no ip may appear twice; identities are not compared.
Status CheckTable(const std::vector<LoopbackPeer>& peers) {
  std::set<std::string> seen;
  for (const auto& p : peers) {
    if (!LoopbackAddr(p.ip)) return Fail("loopback network: " + p.ip + " is not an address in 127.0.0.0/8");
    if (!seen.insert(p.ip).second) return Fail("loopback network: " + p.ip + " is listed twice");
  }
  return {};
}

Error ErrnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Connects a non-blocking socket, waking when ctx ends.
Status Connect(const Context& ctx, int fd, const sockaddr_in& to, const std::string& what) {
  // Zero means the connect finished at once; otherwise only EINPROGRESS means it is still pending.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return {};
  if (errno != EINPROGRESS) {
    if (errno == ECONNREFUSED) return Fail(Error(kConnectionRefused, what + ": connection refused"));
    return Fail(ErrnoError(what, errno));
  }
  // The eventfd gives poll a second descriptor, which the context's done callback writes to, so an
  // ended ctx wakes a poll that has no timeout.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(ErrnoError(what, errno));
  {
    auto reg = ctx.OnDone([w = wake.Get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
    });
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake.Get(), POLLIN, 0}};
    // Returns when the socket turns writable (connected or failed) or when the eventfd is written.
    RetryEintr([&] { return ::poll(p, 2, -1); });
  }
  // An ended context wins over whatever the socket reports, even if the connect completed at the
  // same moment.
  if (auto e = ctx.Err()) return Fail(Wrap(what, *e));
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err == ECONNREFUSED) return Fail(Error(kConnectionRefused, what + ": connection refused"));
  if (err != 0) return Fail(ErrnoError(what, err));
  return {};
}

// A socket bound to `from` (any free port) and connected to ip:port.
Result<int> DialFrom(const Context& ctx, const std::string& from, const std::string& ip, uint16_t port) {
  const std::string what = "dial " + net::JoinHostPort(ip, port);
  auto src = LoopbackAddr(from);
  auto dst = LoopbackAddr(ip);
  // Both ends must be loopback addresses; callers pass self_ip as `from`.
  if (!src || !dst) return Fail(what + ": not a loopback address");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Fail(ErrnoError(what, errno));
  // The port is picked at connect time, per destination, so that many
  // connections from one address do not run out of ports.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *src;
  // Binding the source address is what lets the far side name the caller through the table.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail(ErrnoError(what + " from " + from, errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *dst;
  to.sin_port = htons(port);
  if (auto s = Connect(ctx, fd.Get(), to, what); !s) return Fail(s.error());
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  // Ownership passes to the caller here; on any earlier return, UniqueFd closes the socket.
  return fd.Release();
}

}  // namespace

Result<std::vector<LoopbackPeer>> ParseLoopbackPeers(std::string_view text) {
  std::vector<LoopbackPeer> out;
  text = Trim(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = Trim(text.substr(0, comma));
    // Without a comma, the rest of the text is consumed. A final comma ends the loop cleanly, but
    // an empty entry between commas fails the '=' check below.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = entry.find('=');
    // Slashes are looked for only from the '=' onward, so the fields come from the part after it.
    size_t s1 = entry.find('/', eq == std::string_view::npos ? 0 : eq);
    size_t s2 = s1 == std::string_view::npos ? s1 : entry.find('/', s1 + 1);
    // The entry fails with no '=', with fewer than two slashes, or with a third slash.
    if (eq == std::string_view::npos || s1 == std::string_view::npos || s2 == std::string_view::npos ||
        entry.find('/', s2 + 1) != std::string_view::npos) {
      return Fail("loopback network: want ip=member/device/node-id, got " + Quote(entry));
    }
    out.push_back({.ip = std::string(Trim(entry.substr(0, eq))),
                   .identity = {.member = std::string(entry.substr(eq + 1, s1 - eq - 1)),
                                .device = std::string(entry.substr(s1 + 1, s2 - s1 - 1)),
                                .node_id = std::string(entry.substr(s2 + 1))}});
  }
  // Duplicates and non-loopback ips are rejected only after the whole text has parsed.
  if (auto s = CheckTable(out); !s) return Fail(s.error());
  return out;
}

// Fields are joined without escaping, so the output parses back only when no field holds ',', '='
// or '/'.
std::string FormatLoopbackPeers(const std::vector<LoopbackPeer>& peers) {
  std::string out;
  for (const auto& p : peers) {
    if (!out.empty()) out += ',';
    out += p.ip + "=" + p.identity.member + "/" + p.identity.device + "/" + p.identity.node_id;
  }
  return out;
}

// Held strongly by each LoopbackListener and weakly by Loopback; Accept takes mu shared and Close
// takes it exclusive.
struct Loopback::ListenerState {
  explicit ListenerState(net::Listener l) : address(l.Address()), listener(std::move(l)) {}

  // Wakes Accept, then lets go of the socket, so that callers are refused
  // at once rather than left in the backlog.
  void Close() {
    // Cancelling first wakes any Accept blocked under the shared lock, letting it release so the
    // exclusive lock can be taken; in the other order, Close would wait on that Accept.
    life.Cancel();
    std::unique_lock lock(mu);
    listener.reset();
  }

  const std::string address;
  Context life = Context::Background().WithCancel();
  // Shared while accepting.
  std::shared_mutex mu;
  std::optional<net::Listener> listener;
};

namespace {

class LoopbackListener final : public MeshListener {
 public:
  explicit LoopbackListener(std::shared_ptr<Loopback::ListenerState> st) : st_(std::move(st)) {}
  ~LoopbackListener() override { Close(); }

  Result<std::unique_ptr<net::Stream>> Accept(const Context& ctx) override {
    // `both` ends when either the listener's life or the caller's ctx ends.
    Context both = st_->life.WithCancel();
    auto reg = ctx.OnDone([both] { both.Cancel(); });
    std::shared_lock lock(st_->mu);
    if (!st_->listener) return Fail("accept on " + Address() + ": listener closed");
    auto got = st_->listener->Accept(both);
    if (!got) {
      // A failure caused by the listener closing is reported as closed, not as the underlying
      // cancellation.
      if (st_->life.Done()) return Fail("accept on " + Address() + ": listener closed");
      return Fail(got.error());
    }
    // The remote address is the dialer's bound loopback address, which WhoIs maps through the
    // table.
    return net::SocketStream(got->first, got->second);
  }
  void Close() override { st_->Close(); }
  std::string Address() const override { return st_->address; }

 private:
  std::shared_ptr<Loopback::ListenerState> st_;
};

}  // namespace

Result<std::shared_ptr<Loopback>> Loopback::Start(LoopbackOptions options) {
  if (auto s = CheckTable(options.peers); !s) return Fail(s.error());
  bool listed = false;
  // self_ip must be one of the table's addresses.
  for (const auto& p : options.peers) listed = listed || p.ip == options.self_ip;
  if (!listed) return Fail("loopback network: " + options.self_ip + " is not in the team's table");
  // Binding the presence port on self_ip fails if another process already runs as that computer.
  auto presence = net::Listener::Tcp(net::JoinHostPort(options.self_ip, options.presence_port));
  if (!presence) return Fail(Wrap("loopback network", presence.error()));
  return std::shared_ptr<Loopback>(
      new Loopback(std::move(options), std::make_unique<net::Listener>(std::move(*presence))));
}

Loopback::Loopback(LoopbackOptions options, std::unique_ptr<net::Listener> presence)
    : options_(std::move(options)), presence_(std::move(presence)) {
  // Probes only need the connection to be taken; the backlog must not fill.
  presence_thread_ = std::thread([this] {
    // Probes need only to be accepted; each connection is closed at once.
    for (;;) {
      auto c = presence_->Accept(life_);
      if (!c) {
        // The loop exits only once life_ is cancelled; any other accept error is retried after 100
        // ms.
        if (life_.Done()) return;
        life_.Sleep(100ms);
        continue;
      }
      ::close(c->first);
    }
  });
}

Loopback::~Loopback() { Close(); }

// Linear scan of the table; since CheckTable forbids duplicates, the match is unique.
const LoopbackPeer* Loopback::Find(std::string_view ip) const {
  for (const auto& p : options_.peers) {
    if (p.ip == ip) return &p;
  }
  return nullptr;
}

// ":port" is split only for its port, and the listener still binds self_ip; e.g. ":8080" listens
// on self_ip:8080. An explicit host must equal self_ip.
Result<std::unique_ptr<MeshListener>> Loopback::Listen(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  if (address.starts_with(':')) {
    auto split = net::SplitHostPort("0.0.0.0" + address);
    if (!split) return Fail(Wrap("listen " + address, split.error()));
    port = split->second;
  } else {
    auto split = net::SplitHostPort(address);
    if (!split) return Fail(Wrap("listen " + address, split.error()));
    host = split->first;
    port = split->second;
    if (host != options_.self_ip) return Fail("listen " + address + ": not this computer's address");
  }
  // mu_ is held across binding and registration, so Close cannot slip in between the closed_ check
  // and the push.
  std::lock_guard lock(mu_);
  if (closed_) return Fail("listen " + address + ": the network is closed");
  auto l = net::Listener::Tcp(net::JoinHostPort(options_.self_ip, port));
  if (!l) return Fail(l.error());
  auto st = std::make_shared<ListenerState>(std::move(*l));
  // Dead weak entries are pruned on each Listen, so the vector holds no more than the listeners
  // opened since the last prune.
  std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
  listeners_.push_back(st);
  return std::unique_ptr<MeshListener>(new LoopbackListener(std::move(st)));
}

Result<std::unique_ptr<net::Stream>> Loopback::Dial(const Context& ctx, const std::string& address) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(Wrap("dial " + address, split.error()));
  // Only addresses in the table can be dialed; the check needs no lock because options_ is const.
  if (Find(split->first) == nullptr) return Fail("dial " + address + ": no such computer on the team network");
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("dial " + address + ": the network is closed");
  }
  // Capped at 30 s within the caller's ctx, and always dialed from self_ip.
  auto fd = DialFrom(ctx.WithTimeout(30s), options_.self_ip, split->first, split->second);
  if (!fd) return Fail(fd.error());
  return net::SocketStream(*fd, address);
}

// The identity comes from the table by ip alone; the port is ignored.
Result<Identity> Loopback::WhoIs(const Context&, const std::string& remote_address) {
  auto split = net::SplitHostPort(remote_address);
  if (!split) return Fail(Wrap("who is " + remote_address, split.error()));
  const LoopbackPeer* p = Find(split->first);
  if (p == nullptr) return Fail("unknown peer");
  return p->identity;
}

// False after Close or for an ip outside the table; self is online without a probe. Any other peer
// is online if a TCP connect to its presence port succeeds within 1 s.
bool Loopback::PeerOnline(const Context& ctx, const std::string& ip) {
  if (life_.Done() || Find(ip) == nullptr) return false;
  if (ip == options_.self_ip) return true;
  auto fd = DialFrom(ctx.WithTimeout(1s), options_.self_ip, ip, options_.presence_port);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Table order, with this computer left out.
std::vector<std::string> Loopback::PeerIPs(const Context&) {
  std::vector<std::string> out;
  for (const auto& p : options_.peers) {
    if (p.ip != options_.self_ip) out.push_back(p.ip);
  }
  return out;
}

std::string Loopback::IPv4() { return options_.self_ip; }

// Every other table member reads as "direct"; self and unknown addresses read as "".
std::string Loopback::PathTo(const Context&, const std::string& ip) {
  return ip != options_.self_ip && Find(ip) != nullptr ? "direct" : "";
}

// closed_ makes repeated calls return at once. Listeners are gathered under mu_ but shut outside
// it.
void Loopback::Close() {
  std::vector<std::shared_ptr<ListenerState>> open;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : listeners_) {
      if (auto st = w.lock()) open.push_back(std::move(st));
    }
    listeners_.clear();
  }
  for (auto& st : open) st->Close();
  // Cancelling life_ ends the presence thread's Accept; the join comes before the reset, so the
  // thread never uses a freed listener.
  life_.Cancel();
  if (presence_thread_.joinable()) presence_thread_.join();
  presence_.reset();
}

}  // namespace fwk::mesh
