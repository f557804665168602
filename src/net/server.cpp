/*
 * Runs HTTP/1.x connections from listeners or handed-in streams, one thread per connection. A
 * thread per listener admits each socket into that listener's Slots and spawns a connection
 * thread. That thread opens the stream (TLS when configured), reads request heads in a loop, reads
 * each body whole and calls the handler with a ConnWriter, whose final state decides whether the
 * connection carries another request. One HangupWatcher thread cancels a request's until_hangup
 * when its socket reports a hang-up, and since all contexts derive from the server's life, Stop
 * ends everything and joins every thread.
 */
#include "net/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/thread_group.h"
#include "net/http.h"
#include "net/url.h"
#include "net/wire.h"

namespace fwk::net {

// The first match wins; later duplicates of the key are only reachable through query.
std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return true;
  }
  return false;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

namespace {

using namespace std::chrono_literals;

// Watches the sockets of requests in their handlers and ends a request's
// context when its client hangs up, so that long polls stop at once.
class HangupWatcher {
 public:
  // The eventfd is registered under id 0, which Watch never hands out because next_ starts at 1,
  // so id 0 means stop; ep_ and wake_ are declared before thread_ and already exist when Loop
  // starts.
  HangupWatcher() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  // Waking the eventfd makes Loop return at its next id-0 event.
  ~HangupWatcher() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }

  // EPOLLRDHUP fires once the peer shuts or closes its sending side; an id of 0 tells the caller
  // the socket is not watched.
  uint64_t Watch(int fd, const Context& ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, std::pair{fd, ctx});
    return id;
  }

  // Before the socket closes: after this, the watcher never touches it.
  void Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, it->second.first, nullptr);
    watched_.erase(it);
  }

 private:
  // The first event removes the socket from epoll, so each watched context is cancelled at most
  // once.
  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = RetryEintr([&] { return ::epoll_wait(ep_.Get(), events, 64, -1); });
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        // Stop takes priority over any other events in the same batch.
        if (id == 0) return;
        std::optional<Context> gone;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, it->second.first, nullptr);
          gone = it->second.second;
          watched_.erase(it);
        }
        // Cancel runs after mu_ is released, so the lock is never held while a context ends.
        gone->Cancel();
      }
    }
  }

  UniqueFd ep_{::epoll_create1(EPOLL_CLOEXEC)};
  UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mu_;
  std::map<uint64_t, std::pair<int, Context>> watched_;
  uint64_t next_ = 1;
  std::thread thread_;
};

// 1xx, 204 and 304 answers carry neither a body nor a Content-Length.
bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Lowercase hex for a chunk header: 300 gives "12c"; do-while makes 0 give "0".
std::string ChunkSize(uint64_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n & 15]);
    n >>= 4;
  } while (n != 0);
  return out;
}

class ConnWriter final : public ResponseWriter {
 public:
  // stream is held by reference to the connection's pointer, so Upgrade can move the stream out of
  // the connection.
  ConnWriter(std::unique_ptr<Stream>& stream, internal::Reader& reader, const Context& ctx, const Context& life,
             const ServerOptions& options, bool head_only, bool http10, bool close_after,
             std::function<void()> before_upgrade)
      : stream_(stream),
        reader_(reader),
        ctx_(ctx),
        life_(life),
        options_(options),
        head_only_(head_only),
        http10_(http10),
        close_after_(close_after),
        before_upgrade_(std::move(before_upgrade)) {}

  Headers& Header() override { return headers_; }

  Status Send(int status, std::string_view body, std::string_view content_type) override {
    if (auto s = Begin(status); !s) return s;
    // A body for a forbidden status is dropped, and no Content-Length is sent.
    if (BodyForbidden(status)) {
      body = {};
    } else {
      headers_.Set("Content-Length", std::to_string(body.size()));
      if (!headers_.Has("Content-Type") && !body.empty()) {
        // A default Content-Type is added only when the body is not empty.
        headers_.Set("Content-Type", content_type.empty() ? "text/plain; charset=utf-8" : content_type);
      }
    }
    auto head = Head(status);
    if (!head) return Fail(head.error());
    state_ = State::kDone;
    // The head and body go out in one WriteV; a HEAD answer keeps the body's Content-Length but
    // omits its bytes.
    ByteView pieces[] = {AsBytes(*head), head_only_ ? ByteView() : AsBytes(body)};
    return Put(pieces);
  }

  Status Start(int status, std::optional<uint64_t> content_length) override {
    if (auto s = Begin(status); !s) return s;
    // The writer alone picks the framing, so a Transfer-Encoding set by the handler is removed.
    headers_.Remove("Transfer-Encoding");
    if (BodyForbidden(status)) {
      headers_.Remove("Content-Length");
      // A length of 0 makes any later Write with data fail.
      length_ = 0;
    } else if (content_length) {
      headers_.Set("Content-Length", std::to_string(*content_length));
      length_ = *content_length;
    } else if (http10_) {
      // No chunks for HTTP/1.0: the end of the connection ends the body.
      headers_.Remove("Content-Length");
      close_after_ = true;
    } else {
      headers_.Remove("Content-Length");
      // A HEAD answer with no length gets neither Content-Length nor chunking.
      chunked_ = !head_only_;
      if (!head_only_) headers_.Set("Transfer-Encoding", "chunked");
    }
    auto head = Head(status);
    if (!head) return Fail(head.error());
    state_ = State::kStreaming;
    return Put(AsBytes(*head));
  }

  Status Write(ByteView data) override {
    if (state_ != State::kStreaming) return Fail("write: the response was not started, or already finished");
    if (data.empty()) return {};
    // With a length of 10 and 8 bytes sent, a 3-byte write fails and sends nothing.
    if (length_ && written_ + data.size() > *length_) {
      return Fail("write: more bytes than the Content-Length of " + std::to_string(*length_));
    }
    // Bytes are counted even for HEAD, where nothing is sent, so Finish checks the length the same
    // way.
    written_ += data.size();
    if (head_only_) return {};
    if (chunked_) {
      // A 300-byte write goes out as "12c\r\n", the data, then "\r\n".
      std::string size = ChunkSize(data.size()) + "\r\n";
      ByteView pieces[] = {AsBytes(size), data, AsBytes("\r\n")};
      return Put(pieces);
    }
    return Put(data);
  }

  Status Finish() override {
    // No-op after Send, after an earlier Finish, or before Start.
    if (state_ != State::kStreaming) return {};
    state_ = State::kDone;
    if (length_ && written_ != *length_) {
      // A short body leaves the connection unusable for another request.
      failed_ = true;
      return Fail("finish: " + std::to_string(written_) + " bytes sent of " + std::to_string(*length_));
    }
    if (chunked_) return Put(AsBytes("0\r\n\r\n"));
    return {};
  }

  Result<std::unique_ptr<Stream>> Upgrade(std::string_view protocol) override {
    if (auto s = Begin(101); !s) return Fail(s.error());
    // FormatResponseHead is called directly rather than through Head, which would remove this
    // Connection field.
    headers_.Set("Connection", "Upgrade");
    headers_.Set("Upgrade", protocol);
    auto head = internal::FormatResponseHead(101, headers_);
    if (!head) return Fail(head.error());
    state_ = State::kUpgraded;
    // The hangup watcher lets go of the socket before the handler can own it.
    before_upgrade_();
    if (auto s = Put(AsBytes(*head)); !s) return Fail(s.error());
    // The handler may keep the stream past this connection's thread.
    stream_->CloseWhen(life_);
    // Bytes already read past the request head are served first from the returned stream.
    return PrefixedStream(reader_.TakeBuffered(), std::move(stream_));
  }

  void Abort() override {
    failed_ = true;
    // After Upgrade, stream_ has been moved out and is null; the handler owns the stream.
    if (state_ != State::kUpgraded) stream_->Close();
  }

  bool Started() const override { return state_ != State::kNone; }
  int StatusCode() const override { return status_; }

  bool Upgraded() const { return state_ == State::kUpgraded; }
  bool Aborted() const { return failed_; }
  // Whether the connection can carry another request.
  bool Reusable() const { return !failed_ && !close_after_ && state_ == State::kDone; }

 private:
  enum class State { kNone, kStreaming, kDone, kUpgraded };

  Status Begin(int status) {
    if (state_ != State::kNone) return Fail("the response was already started");
    // Only three-digit codes, 100 to 999, are accepted.
    if (status < 100 || status > 999) return Fail("invalid status " + std::to_string(status));
    status_ = status;
    return {};
  }

  Result<std::string> Head(int status) {
    headers_.Remove("Connection");
    // The handler's own Connection field is dropped; "close" is sent only when this connection
    // will close.
    if (close_after_) headers_.Set("Connection", "close");
    auto head = internal::FormatResponseHead(status, headers_);
    if (!head) failed_ = true;
    return head;
  }

  Status Put(ByteView data) {
    ByteView one[] = {data};
    return Put(one);
  }
  Status Put(std::span<const ByteView> pieces) {
    // After any write failure nothing more is sent.
    if (failed_) return Fail(kClosed);
    // Each write gets at least half the limit; the timer is renewed only
    // then, not for every piece of a long stream.
    if (!write_ctx_ || write_ctx_->Remaining(options_.write_timeout) < options_.write_timeout / 2) {
      // With a 10 s write_timeout, the first Put starts a 10 s deadline that later Puts share
      // until under 5 s remain, when a fresh 10 s one starts.
      write_ctx_ = ctx_.WithTimeout(options_.write_timeout);
    }
    auto s = stream_->WriteV(*write_ctx_, pieces);
    if (!s) failed_ = true;
    return s;
  }

  std::unique_ptr<Stream>& stream_;
  internal::Reader& reader_;
  Context ctx_;
  Context life_;
  std::optional<Context> write_ctx_;
  const ServerOptions& options_;
  bool head_only_;
  bool http10_;
  bool close_after_;
  std::function<void()> before_upgrade_;
  Headers headers_;
  State state_ = State::kNone;
  int status_ = 0;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
  bool chunked_ = false;
  bool failed_ = false;
};

// Splits the request target into the request's path and query.
Status ParseTarget(Request& req) {
  std::string_view target = req.target;
  // The asterisk form of "OPTIONS *" has no path to decode.
  if (target == "*") {
    req.raw_path = req.path = "*";
    return {};
  }
  std::string absolute_path;
  if (!target.starts_with('/')) {
    // An absolute-form target is reduced to url->Target() and split like an origin-form one.
    auto url = ParseUrl(target);
    if (!url) return Fail(url.error());
    absolute_path = url->Target();
    target = absolute_path;
  }
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  req.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto path = Unescape(req.raw_path, false);
  // An undecodable path fails the request; Handle answers it with 400.
  if (!path) return Fail(path.error());
  req.path = std::move(*path);
  auto query = ParseQuery(req.raw_query);
  if (!query) return Fail(query.error());
  req.query = std::move(*query);
  return {};
}


// The connections of one listener, at most `max`. Those waiting for a
// request head queue oldest first; a newcomer over the limit closes the
// head of the queue, or is turned away when nobody waits.
class Slots {
 public:
  struct Conn {
    Context ctx;
    std::list<Conn*>::iterator at{};
    bool waiting = false;
    bool counted = false;
  };

  // A limit of 0 is raised to 1.
  Slots(size_t max, std::string name) : max_(std::max<size_t>(max, 1)), name_(std::move(name)) {}

  // A new connection, waiting; nullptr when it is turned away.
  std::shared_ptr<Conn> Admit(const Context& life) {
    std::lock_guard lock(mu_);
    // When full, the connection that has waited longest for a head is cancelled to make room;
    // connections inside a request are never in waiting_.
    if (open_ >= max_) {
      if (waiting_.empty()) {
        Note("every one is inside a request; turning newcomers away");
        return nullptr;
      }
      Conn* oldest = waiting_.front();
      Unqueue(*oldest);
      // Not counted any more, so its own later Release does not lower open_ a second time.
      oldest->counted = false;
      oldest->ctx.Cancel();
      --open_;
      Note("closing those that have waited longest for a request");
    }
    auto c = std::make_shared<Conn>(Conn{.ctx = life.WithCancel()});
    c->counted = true;
    ++open_;
    Queue(*c);
    return c;
  }
  // Waiting for a head again: to the back of the queue.
  void Waiting(Conn& c) {
    std::lock_guard lock(mu_);
    Unqueue(c);
    // A connection already evicted is not queued again.
    if (c.counted) Queue(c);
  }
  // Inside a request: never closed to make room.
  void Busy(Conn& c) {
    std::lock_guard lock(mu_);
    Unqueue(c);
  }
  void Release(Conn& c) {
    std::lock_guard lock(mu_);
    Unqueue(c);
    if (c.counted) --open_;
    c.counted = false;
  }

 private:
  void Queue(Conn& c) {
    c.at = waiting_.insert(waiting_.end(), &c);
    c.waiting = true;
  }
  void Unqueue(Conn& c) {
    if (c.waiting) waiting_.erase(c.at);
    c.waiting = false;
  }
  // Once a minute at most: under a flood this would be every connection.
  void Note(std::string_view what) {
    auto now = Clock::now();
    // At most one log line per minute; a flood would otherwise log once per connection.
    if (noted_ && now - *noted_ < 1min) return;
    noted_ = now;
    Log(name_, std::to_string(max_) + " connections open: " + std::string(what));
  }

  const size_t max_;
  const std::string name_;
  std::mutex mu_;
  size_t open_ = 0;
  std::list<Conn*> waiting_;
  std::optional<Clock::time_point> noted_;
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  ServerOptions options;
  // Every connection, request and accept loop context derives from life, so cancelling it ends
  // them all.
  Context life = Context::Background().WithCancel();
  HangupWatcher watcher;
  // Connections handed in from outside count together, like a listener's.
  std::shared_ptr<Slots> handed_in = NewSlots();

  ThreadGroup threads;

  Status Spawn(std::move_only_function<void()> fn) {
    if (!threads.Spawn(std::move(fn))) return Fail("server stopped");
    return {};
  }

  std::shared_ptr<Slots> NewSlots() { return std::make_shared<Slots>(options.max_connections, options.name); }

  // A connection waiting for its thread: a socket from a listener (owned
  // here until it becomes a stream), or a stream handed in.
  struct Incoming {
    Incoming(int f, std::string r) : fd(f), remote(std::move(r)) {}
    explicit Incoming(std::unique_ptr<Stream> s) : stream(std::move(s)) {}
    UniqueFd fd;
    std::string remote;
    std::unique_ptr<Stream> stream;

    // A listener's socket becomes a stream within the first head's time limit.
    Result<std::unique_ptr<Stream>> Open(const Context& head_ctx, const ServerOptions& options) {
      // A handed-in stream is used as it is.
      if (stream) return std::move(stream);
      int owned = fd.Release();
      // The socket's ownership moves into the new stream; a TLS handshake is bounded by the first
      // head's deadline.
      if (options.tls) return TlsAccept(head_ctx, owned, *options.tls, std::move(remote));
      return SocketStream(owned, std::move(remote));
    }
  };

  Status Start(std::shared_ptr<Incoming> in, const std::shared_ptr<Slots>& slots) {
    // Admission happens before the thread exists, so a refused connection costs no thread.
    auto slot = slots->Admit(life);
    if (!slot) return Fail("too many connections");
    // The lambda holds slots, so a listener's Slots outlives its accept loop while connections
    // remain.
    auto s = Spawn([this, in, slots, slot] {
      Serve(*in, *slots, *slot);
      slots->Release(*slot);
    });
    // The slot admitted above is returned when no thread could be started.
    if (!s) slots->Release(*slot);
    return s;
  }

  void AcceptLoop(Listener listener) {
    auto slots = NewSlots();
    for (;;) {
      // Accept fails once life ends, which closes the loop and the listener with it.
      auto conn = listener.Accept(life);
      if (!conn) {
        // A failure caused by Stop is not logged.
        if (!life.Done()) Log(options.name, "accept: " + conn.error().Text());
        return;
      }
      (void)Start(std::make_shared<Incoming>(conn->first, std::move(conn->second)), slots);
    }
  }

  // A short answer to a request that cannot be served, then a close that
  // gives the client a moment to read it before unread input resets it.
  void Refuse(Stream& stream, const Context& conn, int status, std::string_view text) {
    Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Content-Length", std::to_string(text.size()));
    h.Set("Connection", "close");
    auto head = internal::FormatResponseHead(status, h);
    ByteView pieces[] = {AsBytes(*head), AsBytes(text)};
    // Without the answer written there is nothing to wait for.
    if (!stream.WriteV(conn.WithTimeout(options.write_timeout), pieces)) return;
    // Closing only the sending side, then reading and discarding up to 1 MiB for 500 ms, lets the
    // client read the answer before a close with unread input could reset the connection.
    stream.CloseWrite();
    Context linger = conn.WithTimeout(500ms);
    std::vector<uint8_t> sink(16 * 1024);
    for (size_t total = 0; total < (1 << 20);) {
      auto n = stream.ReadSome(linger, sink);
      if (!n || *n == 0) break;
      total += *n;
    }
  }

  void Serve(Incoming& in, Slots& slots, Slots::Conn& slot) {
    Context conn = slot.ctx;
    // One limit from the start to the end of the first head.
    Context head_ctx = conn.WithTimeout(options.read_header_timeout);
    auto opened = in.Open(head_ctx, options);
    if (!opened) return;
    std::unique_ptr<Stream> stream = std::move(*opened);
    stream->CloseWhen(conn);
    std::string remote = stream->RemoteAddress();
    internal::Reader reader(*stream);
    for (bool first = true;; first = false) {
      if (!first) {
        // Between requests the connection may be evicted in favour of a newcomer.
        slots.Waiting(slot);
        auto more = reader.WaitData(conn.WithTimeout(options.idle_timeout));
        // The idle deadline passing, an error, or a closed connection ends the loop quietly.
        if (!more || !*more) break;
        head_ctx = conn.WithTimeout(options.read_header_timeout);
      }
      // With truncate_body, the reader accepts any body size, and Handle keeps only max_body_bytes
      // of it.
      uint64_t body_limit = options.truncate_body ? UINT64_MAX : options.max_body_bytes;
      auto head = reader.ReadRequestHead(head_ctx, options.max_header_bytes, body_limit);
      // Marked busy even on failure, so it cannot be evicted while being refused.
      slots.Busy(slot);
      if (!head) {
        const Error& e = head.error();
        if (e.Is(kHeaderTooLarge)) Refuse(*stream, conn, 431, "request header too large\n");
        else if (e.Is(kBodyTooLarge)) Refuse(*stream, conn, 413, "request body too large\n");
        else if (e.Is(kBadMessage)) Refuse(*stream, conn, 400, "malformed request\n");
        // Other head errors, such as timeouts or a closed peer, close the connection without an
        // answer.
        break;
      }
      if (!Handle(stream, reader, conn, remote, *head)) break;
    }
    // Cancelling conn closes the stream through CloseWhen and ends everything derived from it.
    conn.Cancel();
  }

  // One request; false when the connection cannot carry another.
  bool Handle(std::unique_ptr<Stream>& stream, internal::Reader& reader, const Context& conn,
              const std::string& remote, internal::MessageHead& head) {
    Request req;
    req.method = std::move(head.method);
    req.target = std::move(head.target);
    req.headers = std::move(head.headers);
    req.remote_address = remote;
    if (!ParseTarget(req)) {
      Refuse(*stream, conn, 400, "malformed request target\n");
      return false;
    }
    // 100 Continue is sent only for HTTP/1.1 or later and only while body bytes remain unread.
    if (head.version >= 11 && req.headers.HasToken("Expect", "100-continue") && !reader.BodyDone()) {
      if (!stream->Write(conn.WithTimeout(options.write_timeout), std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) {
        return false;
      }
    }
    if (!reader.BodyDone()) {
      // One deadline covers the whole body, not each read.
      Context body_ctx = conn.WithTimeout(options.read_timeout);
      std::vector<uint8_t> chunk;
      while (!reader.BodyDone()) {
        if (chunk.empty()) chunk.resize(64 * 1024);
        auto n = reader.ReadBody(body_ctx, chunk);
        if (!n) {
          if (n.error().Is(kBodyTooLarge)) Refuse(*stream, conn, 413, "request body too large\n");
          else if (n.error().Is(kBadMessage)) Refuse(*stream, conn, 400, "malformed request body\n");
          return false;
        }
        // With max_body_bytes 1000 and 900 kept, a 300-byte read keeps 100; once full, reading
        // goes on so the next head starts at the right byte.
        size_t keep = std::min<uint64_t>(*n, options.max_body_bytes - std::min<uint64_t>(req.body.size(), options.max_body_bytes));
        req.body.append(reinterpret_cast<const char*>(chunk.data()), keep);
      }
    }
    Context req_ctx = conn.WithCancel();
    req.ctx = req_ctx;
    // A hang-up ends only what waits on it: the answer still goes out to a
    // client that merely shut its sending side.
    req.until_hangup = req_ctx.WithCancel();
    uint64_t watch = watcher.Watch(stream->Fd(), req.until_hangup);
    // When Watch fails, until_hangup ends only with the request.
    bool watching = watch != 0;
    auto unwatch = [&] {
      if (watching) watcher.Unwatch(watch);
      watching = false;
    };
    // A client without keep-alive gets "Connection: close"; HTTP/1.0 streams without a length end
    // by closing.
    ConnWriter w(stream, reader, req_ctx, life, options, req.method == "HEAD", head.version < 11, !head.keep_alive, unwatch);
    bool threw = false;
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      threw = true;
      Log(options.name, req.method + " " + req.raw_path + ": " + e.what());
    } catch (...) {
      threw = true;
      Log(options.name, req.method + " " + req.raw_path + ": unknown exception");
    }
    // The watcher must drop the socket before the connection is reused or closed.
    unwatch();
    // An upgraded stream belongs to the handler now; a cancelled req_ctx means the connection or
    // server has ended.
    if (w.Upgraded() || req_ctx.Done()) {
      req_ctx.Cancel();
      return false;
    }
    if (!w.Started()) {
      // A handler that never answered gets an empty 200, or 500 when it threw.
      if (threw) w.Send(500, "internal error\n", "");
      else w.Send(200, "", "");
    } else if (threw || w.Aborted()) {
      // The response is incomplete, so the connection closes rather than carry another request.
      req_ctx.Cancel();
      return false;
    } else {
      w.Finish();
    }
    // Whatever the handler left running for this request ends here.
    req_ctx.Cancel();
    // A connection cancelled by Stop is not reused either.
    return w.Reusable() && !conn.Done();
  }

  void Stop() {
    // Cancel first, so accept loops and connection threads return and JoinAll can finish.
    life.Cancel();
    threads.JoinAll();
  }
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

// All threads are joined before impl_ and its members are destroyed.
Server::~Server() { Stop(); }

Result<std::string> Server::ListenTcp(const std::string& address) {
  auto listener = Listener::Tcp(address);
  if (!listener) return Fail(listener.error());
  std::string bound = listener->Address();
  if (auto s = Serve(std::move(*listener)); !s) return Fail(s.error());
  // With port 0, bound carries the port the kernel chose.
  return bound;
}

Status Server::ListenUnix(const std::string& path, unsigned mode) {
  auto listener = Listener::Unix(path, mode);
  if (!listener) return Fail(listener.error());
  return Serve(std::move(*listener));
}

Status Server::Serve(Listener listener) {
  auto shared = std::make_shared<Listener>(std::move(listener));
  // The listener moves into the accept thread and is destroyed when its loop returns, which also
  // removes a Unix socket's file.
  return impl_->Spawn([this, shared] { impl_->AcceptLoop(std::move(*shared)); });
}

Status Server::ServeConn(std::unique_ptr<Stream> stream) {
  // Handed-in streams share one Slots and so one connection limit.
  return impl_->Start(std::make_shared<Impl::Incoming>(std::move(stream)), impl_->handed_in);
}

void Server::Stop() { impl_->Stop(); }

const Context& Server::Lifetime() const { return impl_->life; }

}  // namespace fwk::net
