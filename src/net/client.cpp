/*
 * Sends HTTP requests over connections pooled per scheme and host, or in a single pool for a unix
 * socket. Run sets the deadline and follows redirects. Once takes a connection from Acquire,
 * writes the request and reads the response head. It then hands the connection off for an upgrade
 * or a streamed body, or reads the body up to a limit and returns the connection through Release.
 * Each pool's open count covers idle, busy and dialing connections, so a per-host cap blocks
 * Acquire until a slot frees. A reaper thread closes connections past the idle timeout.
 */
#include "net/client.h"

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"
#include "net/wire.h"

namespace fwk::net {

namespace {

// One pooled connection. key names its pool, idle_since is set only when it goes back to the pool,
// and reused marks one taken from the idle list, which is what allows a retry.
struct Conn {
  std::unique_ptr<Stream> stream;
  std::unique_ptr<internal::Reader> reader;
  std::string key;
  Clock::time_point idle_since;
  bool reused = false;
};

// Methods whose repeat has no extra effect; a reused connection's request is resent only for these
// once bytes went out.
bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// For messages: no query, which may carry secrets.
std::string Describe(std::string_view method, const Url& url) {
  return std::string(method) + " " + url.scheme + "://" + url.Authority() + url.path;
}

// A kept-alive connection that the server closed, or that holds bytes
// nobody asked for, must not carry the next request.
bool Stale(const Conn& conn) {
  // A zero-timeout poll: readable data, a hang-up or an error make the connection stale, and so
  // does a failing poll returning -1.
  pollfd p{conn.stream->Fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  // Sets stopping under the lock so the reaper sees it at its next check, then joins the reaper
  // outside the lock.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    reaper_cv.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  struct Pool {
    std::deque<std::unique_ptr<Conn>> idle;  // most recently used at the back
    size_t open = 0;                         // idle, busy, or being dialed
  };

  ClientOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Pool> pools;
  bool stopping = false;
  std::thread reaper;
  std::condition_variable reaper_cv;
  std::mutex tls_mu;
  // Loaded on the first https use. A failed load is cached too, so later requests repeat the same
  // error.
  std::optional<Result<TlsClientConfig>> tls;

  std::string Key(const Url& url) const {
    if (!options.unix_socket.empty()) return "unix:" + options.unix_socket;
    return std::string(url.Secure() ? "https://" : "http://") + url.HostPort();
  }

  Result<TlsClientConfig> Tls() {
    std::lock_guard lock(tls_mu);
    if (!tls) tls = TlsClientConfig::Load(options.extra_ca_file);
    return *tls;
  }

  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Url& url, const std::string& key) {
    auto stream = Connect(ctx, url);
    if (!stream) return Fail(stream.error());
    auto conn = std::make_unique<Conn>();
    conn->stream = std::move(*stream);
    conn->key = key;
    conn->reader = std::make_unique<internal::Reader>(*conn->stream);
    return conn;
  }

  Result<std::unique_ptr<Stream>> Connect(const Context& ctx, const Url& url) {
    if (options.unix_socket.empty() && options.dialer) {
      // Such networks secure their connections themselves.
      if (url.Secure()) return Fail("https through a dialer's connections is not supported: " + url.HostPort());
      return options.dialer(ctx, url.HostPort());
    }
    std::optional<TlsClientConfig> tls_config;
    if (url.Secure()) {
      auto config = Tls();
      if (!config) return Fail(config.error());
      tls_config = std::move(*config);
    }
    auto fd = options.unix_socket.empty() ? DialTcp(ctx, url.HostPort(), options.resolve) : DialUnix(ctx, options.unix_socket);
    if (!fd) return Fail(fd.error());
    std::string remote = options.unix_socket.empty() ? url.HostPort() : options.unix_socket;
    if (tls_config) return TlsConnect(ctx, *fd, *tls_config, url.host, remote);
    return SocketStream(*fd, remote);
  }

  // An idle connection, or a new one while the address is under its limit;
  // otherwise waits for one to be released.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, const Url& url, const std::string& key) {
    // Registered before the lock is taken, and removed after it is dropped:
    // the callback takes the lock itself.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    // Declared before the lock, so on every return the lock is dropped before these connections
    // close and before wake is unregistered.
    std::vector<std::unique_ptr<Conn>> dead;
    std::unique_lock lock(mu);
    for (;;) {
      if (auto e = ctx.Err()) return Fail(*e);
      Pool& pool = pools[key];
      // Takes the most recent first. One past its idle timeout, stale, or holding unread bytes is
      // closed and its slot given back.
      while (!pool.idle.empty()) {
        auto conn = std::move(pool.idle.back());
        pool.idle.pop_back();
        if (Clock::now() - conn->idle_since < options.idle_timeout && !Stale(*conn) &&
            conn->reader->TakeBuffered().empty()) {
          conn->reused = true;
          return conn;
        }
        --pool.open;
        dead.push_back(std::move(conn));
      }
      // 0 means no cap. The slot is counted before dialing so concurrent callers can't exceed the
      // cap; a failed dial gives it back through Forget.
      if (options.max_conns_per_host == 0 || pool.open < options.max_conns_per_host) {
        ++pool.open;
        lock.unlock();
        dead.clear();
        auto conn = Dial(ctx, url, key);
        if (!conn) Forget(key);
        return conn;
      }
      // Woken by Release, Forget, CloseIdle, the reaper when it closes some, or the context ending
      // through wake.
      cv.wait(lock);
    }
  }

  // Keeps the connection only when it is reusable, the client isn't stopping, the pool is under
  // max_idle_per_host and the idle timeout is positive. Otherwise the connection is closed under
  // the lock and its slot freed.
  void Release(std::unique_ptr<Conn> conn, bool reusable) {
    std::lock_guard lock(mu);
    Pool& pool = pools[conn->key];
    if (reusable && !stopping && pool.idle.size() < options.max_idle_per_host && options.idle_timeout > Clock::duration::zero()) {
      conn->idle_since = Clock::now();
      pool.idle.push_back(std::move(conn));
      // Started with the first idle connection; it lives until Impl is destroyed.
      if (!reaper.joinable()) reaper = std::thread([this] { Reap(); });
      reaper_cv.notify_all();
    } else {
      --pool.open;
      conn.reset();
    }
    cv.notify_all();
  }

  // A connection left the pool's count (failed dial, upgrade).
  void Forget(const std::string& key) {
    std::lock_guard lock(mu);
    // open is unsigned, so this must match an earlier ++open for the same key.
    --pools[key].open;
    cv.notify_all();
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<Conn>> dead;
    std::lock_guard lock(mu);
    for (auto& [key, pool] : pools) {
      // Only idle connections leave the count; busy ones keep their slot until released. They
      // close after the lock drops, because dead is declared first.
      pool.open -= pool.idle.size();
      for (auto& c : pool.idle) dead.push_back(std::move(c));
      pool.idle.clear();
    }
    cv.notify_all();
  }

  void Reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      std::vector<std::unique_ptr<Conn>> dead;
      for (auto& [key, pool] : pools) {
        // Each deque is oldest at the front, so expiry stops at the first connection that isn't
        // due.
        while (!pool.idle.empty() && pool.idle.front()->idle_since + options.idle_timeout <= now) {
          dead.push_back(std::move(pool.idle.front()));
          pool.idle.pop_front();
          --pool.open;
        }
        if (!pool.idle.empty()) {
          auto due = pool.idle.front()->idle_since + options.idle_timeout;
          if (!next || due < *next) next = due;
        }
      }
      if (!dead.empty()) cv.notify_all();
      // Connections close with the lock dropped, so stopping is checked again after relocking.
      lock.unlock();
      dead.clear();
      lock.lock();
      if (stopping) break;
      // Sleeps until the earliest due time, or until Release adds a connection or the destructor
      // stops the loop.
      if (next) reaper_cv.wait_until(lock, *next);
      else reaper_cv.wait(lock);
    }
  }

  Result<ClientUpgrade> Once(const Context& ctx, const Url& url, const ClientRequest& req,
                             const std::optional<std::string>& protocol);
  Result<ClientUpgrade> Run(const Context& ctx, ClientRequest req, std::optional<std::string> protocol);
};

namespace {

using ReleaseFn = std::function<void(std::unique_ptr<Conn>, bool reusable)>;

// Hands the response body to the caller. The connection goes back through release_ at the end of
// the body (reusable if keep-alive), or unreusable on an error or when destroyed unfinished.
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(ReleaseFn release, std::unique_ptr<Conn> conn, Context ctx, bool keep_alive)
      : release_(std::move(release)), conn_(std::move(conn)), ctx_(std::move(ctx)), keep_alive_(keep_alive) {}
  ~StreamedBody() override {
    if (conn_) release_(std::move(conn_), false);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A failed read sticks: every later read returns the same error.
    if (error_) return Fail(*error_);
    // Once the body has ended, the connection is gone and reads return 0.
    if (!conn_) return 0;
    auto n = conn_->reader->ReadBody(ctx_, buf);
    if (!n) {
      error_ = n.error();
      release_(std::move(conn_), false);
      return Fail(*error_);
    }
    if (*n == 0) release_(std::move(conn_), keep_alive_);
    return n;
  }

 private:
  ReleaseFn release_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  bool keep_alive_;
  std::optional<Error> error_;
};

}  // namespace

Result<ClientUpgrade> Client::Impl::Once(const Context& ctx, const Url& url, const ClientRequest& req,
                                         const std::optional<std::string>& protocol) {
  const std::string what = Describe(req.method, url);
  Headers headers;
  // The caller's Host, Content-Length and Transfer-Encoding are not copied: Host goes first and a
  // length is set below.
  headers.Add("Host", req.headers.Has("Host") ? req.headers.Get("Host") : url.Authority());
  for (const auto& [name, value] : req.headers) {
    if (!EqualFold(name, "Host") && !EqualFold(name, "Content-Length") && !EqualFold(name, "Transfer-Encoding")) {
      headers.Add(name, value);
    }
  }
  if (!headers.Has("User-Agent") && !options.user_agent.empty()) headers.Set("User-Agent", options.user_agent);
  // A length is sent for any body, and for POST, PUT and PATCH even when the body is empty, as
  // Content-Length: 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    headers.Set("Content-Length", std::to_string(req.body.size()));
  }
  if (protocol) {
    headers.Set("Connection", "Upgrade");
    headers.Set("Upgrade", *protocol);
  }
  auto head = internal::FormatRequestHead(req.method, url.Target(), headers);
  if (!head) return Fail(Wrap(what, head.error()));
  const bool head_only = req.method == "HEAD";

  std::unique_ptr<Conn> conn;
  Result<internal::MessageHead> response = Fail("no attempt");
  // Only a reused connection at attempt 0 loops again, so there are at most two tries.
  for (int attempt = 0;; ++attempt) {
    auto got = Acquire(ctx, url, Key(url));
    if (!got) return Fail(Wrap(what, got.error()));
    conn = std::move(*got);
    // Head and body go out in one vectored write.
    ByteView pieces[] = {AsBytes(*head), AsBytes(req.body)};
    Status sent = conn->stream->WriteV(ctx, pieces);
    response = sent ? conn->reader->ReadResponseHead(ctx, options.max_header_bytes, head_only) : Fail(sent.error());
    if (response) break;
    bool reused = conn->reused;
    Release(std::move(conn), false);
    // A kept-alive connection that the server had just closed: once more on
    // a fresh one, when sending again cannot do anything twice.
    if (reused && attempt == 0 && response.error().Is(kClosed) && !ctx.Done() && (!sent || Idempotent(req.method))) {
      continue;
    }
    return Fail(Wrap(what, response.error()));
  }

  ClientUpgrade out;
  out.response.status = response->status;
  out.response.reason = response->reason;
  out.response.headers = std::move(response->headers);
  out.response.url = url.String();
  // On 101 the connection leaves the pool. Bytes already read past the head are replayed ahead of
  // the stream, and Forget frees the slot.
  if (protocol && response->status == 101) {
    std::string early = conn->reader->TakeBuffered();
    std::string key = conn->key;
    conn->reader.reset();
    out.stream = PrefixedStream(std::move(early), std::move(conn->stream));
    Forget(key);
    return out;
  }
  bool keep_alive = response->keep_alive && !protocol;
  if (req.stream) {
    // The reader keeps the pool alive, even past the Client.
    ReleaseFn release = [self = shared_from_this()](std::unique_ptr<Conn> c, bool reusable) {
      self->Release(std::move(c), reusable);
    };
    out.response.reader = std::make_unique<StreamedBody>(std::move(release), std::move(conn), ctx, keep_alive);
    return out;
  }
  // Error statuses (400 and up) use max_error_body when it is set; for example, a 404 with
  // max_error_body 4096 reads at most 4096 bytes.
  uint64_t limit = response->status >= 400 && req.max_error_body ? *req.max_error_body : req.max_body;
  // A declared length over the limit fails before any body is read, when the request asks to fail.
  if (req.fail_on_overflow && response->content_length && *response->content_length > limit) {
    Release(std::move(conn), false);
    return Fail(Error(kBodyTooLarge, what + ": response body of " + std::to_string(*response->content_length) +
                                         " bytes is over the limit of " + std::to_string(limit)));
  }
  std::string& body = out.response.body;
  // One allocation for a declared length rather than doublings: catalog and
  // listing answers run to hundreds of MB.
  if (response->content_length) body.reserve(size_t(std::min<uint64_t>(*response->content_length, limit + 1)));
  while (!conn->reader->BodyDone()) {
    // left is how many bytes still fit, and room is 64 KiB or left + 1 near the end. For example,
    // limit 100 with 90 read gives room 11.
    uint64_t left = limit - std::min<uint64_t>(limit, body.size());
    // One byte past the limit tells a body that fits from one that does not.
    size_t room = left >= 64 * 1024 ? 64 * 1024 : size_t(left) + 1;
    if (body.size() > limit) break;
    size_t old = body.size();
    body.resize(old + room);
    auto n = conn->reader->ReadBody(ctx, std::span(reinterpret_cast<uint8_t*>(body.data()) + old, room));
    body.resize(old + (n ? *n : 0));
    if (!n) {
      Release(std::move(conn), false);
      return Fail(Wrap(what, n.error()));
    }
    // A zero read ends the loop even if BodyDone isn't set, and then reusable below stays false.
    if (*n == 0) break;
  }
  if (body.size() > limit) {
    // The extra byte is dropped, and the connection is closed because the rest of the body is
    // unread.
    body.resize(limit);
    out.response.truncated = true;
    Release(std::move(conn), false);
    if (req.fail_on_overflow) {
      return Fail(Error(kBodyTooLarge, what + ": response body over the limit of " + std::to_string(limit) + " bytes"));
    }
    return out;
  }
  bool reusable = keep_alive && conn->reader->BodyDone();
  Release(std::move(conn), reusable);
  return out;
}

Result<ClientUpgrade> Client::Impl::Run(const Context& ctx, ClientRequest req, std::optional<std::string> protocol) {
  // A positive per-request timeout overrides the client's; with neither, the context only gains
  // cancellation. One deadline covers every redirect.
  auto limit = req.timeout > Clock::duration::zero() ? req.timeout : options.timeout;
  Context rctx = limit > Clock::duration::zero() ? ctx.WithTimeout(limit) : ctx.WithCancel();
  auto url = ParseUrl(req.url);
  if (!url) return Fail(url.error());
  if (url->scheme == "ws") url->scheme = "http";
  if (url->scheme == "wss") url->scheme = "https";
  for (int redirects = 0;;) {
    auto result = Once(rctx, *url, req, protocol);
    if (!result) return result;
    const auto& r = result->response;
    // Upgrades, disabled redirects, non-redirect statuses and redirects without a Location header
    // return the response as it is.
    if (protocol || req.max_redirects <= 0 || !IsRedirect(r.status) || !r.headers.Has("Location")) return result;
    if (++redirects > req.max_redirects) {
      return Fail(Error(kTooManyRedirects, Describe(req.method, *url) + ": stopped after " +
                                               std::to_string(req.max_redirects) + " redirects"));
    }
    auto next = url->Resolve(r.headers.Get("Location"));
    if (!next) return Fail(Wrap(Describe(req.method, *url) + ": redirect", next.error()));
    if (next->scheme != "http" && next->scheme != "https") return Fail("redirect to " + next->scheme + " refused");
    // A 303, or a 301 or 302 after POST, is resent as GET without body or Content-Type; HEAD stays
    // HEAD.
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Remove("Content-Type");
    }
    if (next->host != url->host) {
      // Credentials are for the host they were given to.
      req.headers.Remove("Authorization");
      req.headers.Remove("Cookie");
    }
    // A caller's Host would name the old host, so the next hop takes it from the URL.
    if (req.headers.Has("Host")) req.headers.Remove("Host");
    url = std::move(next);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Only idle connections close here. Busy ones and streamed bodies hold Impl through
// shared_from_this and release their connections later.
Client::~Client() { impl_->CloseIdle(); }

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest request) {
  auto r = impl_->Run(ctx, std::move(request), std::nullopt);
  if (!r) return Fail(r.error());
  return std::move(r->response);
}

Result<ClientUpgrade> Client::Upgrade(const Context& ctx, ClientRequest request, std::string_view protocol) {
  return impl_->Run(ctx, std::move(request), std::string(protocol));
}

void Client::CloseIdle() { impl_->CloseIdle(); }

}  // namespace fwk::net
