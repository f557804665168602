/*
 * Front door of the relay: each accepted TCP connection becomes a Connection that does the TLS
 * handshake and reads requests one at a time, then dispatches them by Host. The relay's own domain
 * serves the registration API and the region. A host of the form fingerprint.domain is proxied
 * through that team's tunnel, either as one request and answer or as an upgraded byte stream, and
 * its tunnel path with a valid token turns the connection into the tunnel itself. Registration
 * takes two steps: HandleInit stores a nonce per fingerprint, and HandleVerify checks a proof
 * against those nonces and issues a one-time token that TakeToken consumes. tunnels_, inits_,
 * verified_ and init_count_ are guarded by mu_, while conns_ is touched only on the event loop.
 */
#include "relayd/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "crypto/tls.h"
#include "net/url.h"
#include "relay/protocol.h"
#include "relay/urls.h"
#include "relayd/answer.h"

namespace fwk::relayd {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// HandleApi checks this after the body has been read, so an API body may be up to max_body long
// before this refuses it.
constexpr size_t kMaxApiBody = 4096;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Anyone may start a registration with a team's public key, so one team
// keeps several at once: a stranger's cannot push out the host's own.
constexpr size_t kMaxInitsPerTeam = 16;
// Up reads from the member at most this many bytes at a time.
constexpr size_t kChunk = 32 * 1024;
// Between requests on a kept-alive connection; for a body; for each write.
constexpr Clock::duration kIdleTimeout = 60s;
constexpr Clock::duration kBodyTimeout = 60s;
constexpr Clock::duration kWriteTimeout = 60s;

// Content-Length is dropped too because prepare_payload sets it from the body actually sent.
bool HopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailer",
        "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    if (net::EqualFold(name, h)) return true;
  }
  return false;
}

// The Host field's name: lower case, without port or final dot.
std::string HostName(std::string_view host) {
  // A port is stripped only when there is no ']', so a bracketed IPv6 literal such as "[::1]:443"
  // is left whole. Example: "Team.Host.:8443" becomes "team.host".
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// An empty string passes; callers check the length themselves.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using BeastRequest = http::request<http::string_body>;

// path is the raw path without any decoding. A query that fails to parse leaves query empty while
// raw_query keeps the text. The body is moved out of `in`.
net::Request ToRequest(BeastRequest& in, const std::string& remote) {
  net::Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  req.path = req.raw_path;
  if (q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    if (auto parsed = net::ParseQuery(req.raw_query)) req.query = std::move(*parsed);
  }
  for (const auto& f : in) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(in.body());
  req.remote_address = remote;
  return req;
}

// A member's request as it goes down the tunnel; repeated fields are joined.
relay::TunnelRequest Outgoing(const net::Request& req) {
  relay::TunnelRequest out;
  out.method = req.method;
  out.url = req.target;
  // Names are matched without regard to case. Example: two Accept fields "a" and "b" become one
  // "a, b".
  for (const auto& [name, value] : req.headers) {
    auto it = std::find_if(out.headers.begin(), out.headers.end(),
                           [&](const auto& kv) { return net::EqualFold(kv.first, name); });
    if (it == out.headers.end())
      out.headers.emplace(name, value);
    else
      it->second += ", " + value;
  }
  // A body that is not valid UTF-8 goes as Base64 with is_binary set; an empty body is left unset.
  if (!req.body.empty()) {
    if (ValidUtf8(req.body)) {
      out.body = req.body;
    } else {
      out.body = Base64(AsBytes(req.body));
      out.is_binary = true;
    }
  }
  return out;
}

// Fields from the host that may go to a member: well formed, and none that
// would change how this connection frames its messages.
template <class Message>
void CopyFields(const auto& fields, Message& out) {
  for (const auto& [name, value] : fields) {
    // Fields that fail these checks are dropped silently rather than refusing the answer.
    if (net::ValidHeaderName(name) && net::ValidHeaderValue(value) && !HopByHop(name)) out.insert(name, value);
  }
}

http::response<http::string_body> Plain(int status, std::string text) {
  http::response<http::string_body> r{http::status(unsigned(status)), 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(text) + "\n";
  return r;
}

// No tunnel gives 502, busy 503 and a deadline 504; every other error is a plain 502.
http::response<http::string_body> RefusalFor(const Error& e) {
  if (e.Is(kNoTunnel)) return Plain(502, std::string(kNoTunnel.text));
  if (e.Is(kBusy)) return Plain(503, std::string(kBusy.text));
  if (e.Is(kDeadlineExceeded)) return Plain(504, "the team's host did not answer in time");
  return Plain(502, "bad gateway");
}

}  // namespace

// One member's or host's TLS connection: its requests, one at a time.
class Relay::Connection {
 public:
  // deadline_ calls conn_->close, which starts as the no-op set by Serve and is pointed at the TLS
  // stream once that exists. If the TLS setup fails, stream_ stays null and Run returns at once;
  // remote_ stays empty if the peer's address is unknown.
  Connection(Relay& relay, tcp::socket socket, std::shared_ptr<Conn> conn)
      : relay_(relay),
        conn_(std::move(conn)),
        deadline_(socket.get_executor(), [c = conn_] { c->close(); }) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    auto tls = TlsSocket::Server(std::move(socket), *relay.tls_);
    if (!tls) return;
    stream_ = std::make_unique<TlsSocket>(std::move(*tls));
    conn_->close = [s = stream_.get()] { s->Close(); };
  }
  // conn_ can outlive this object (Stop and Admit hold it through conns_), so close is reset to
  // stop it reaching a freed stream.
  ~Connection() { conn_->close = [] {}; }

  Task<> Run() {
    if (!stream_) co_return;
    // header_timeout covers both the TLS handshake and the first request's head; later requests
    // get kIdleTimeout instead.
    deadline_.Arm(relay_.config_.header_timeout);
    error_code ec;
    co_await stream_->async_handshake(Await(ec));
    if (ec) co_return;
    for (bool first = true;; first = false) {
      if (!first) {
        // waiting_since marks the connection as idle between requests, which makes it the kind
        // Admit may close to admit a newcomer. It is cleared once the head read returns.
        conn_->waiting_since = Clock::now();
        deadline_.Arm(kIdleTimeout);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(relay_.config_.max_body);
      co_await http::async_read_header(*stream_, buf_, parser, Await(ec));
      conn_->waiting_since.reset();
      // An oversized body gets a 413, and the connection then ends because ec is set.
      if (ec == http::error::body_limit) co_await Reply(Plain(413, "request body too large"), false);
      if (ec) co_return;
      deadline_.Arm(kBodyTimeout);
      // The head read may already have taken in the whole body, in which case the parser is done.
      if (!parser.is_done()) co_await http::async_read(*stream_, buf_, parser, Await(ec));
      if (ec == http::error::body_limit) co_await Reply(Plain(413, "request body too large"), false);
      if (ec) co_return;
      // Handle's paths arm the deadline for their own writes.
      deadline_.Disarm();
      bool keep_alive = parser.get().keep_alive();
      net::Request req = ToRequest(parser.get(), remote_);
      bool upgrade = req.headers.HasToken("Connection", "upgrade") && !req.headers.Get("Upgrade").empty();
      // The loop ends when the handler reports the connection done or the client did not ask to
      // keep it alive.
      if (!co_await Handle(req, parser.release(), upgrade, keep_alive) || !keep_alive) co_return;
    }
  }

 private:
  // False when the connection is done after it.
  Task<bool> Handle(net::Request& req, BeastRequest raw, bool upgrade, bool keep_alive) {
    std::string host = HostName(req.headers.Get("Host"));
    const std::string& domain = relay_.config_.domain;
    // The region takes over the stream and the bytes already buffered, and this connection ends
    // when the link does.
    if (host == domain && req.raw_path == proto::kRegionPath) {
      co_await relay_.region_.Serve(*stream_, buf_, req, remote_);
      co_return false;
    }
    if (host == domain) {
      auto r = relay_.HandleApi(req);
      http::response<http::string_body> out{http::status(unsigned(r.status)), 11};
      for (auto& [k, v] : r.fields) out.set(k, v);
      out.set(http::field::content_type, r.content_type);
      out.body() = std::move(r.body);
      co_return co_await Reply(std::move(out), keep_alive);
    }
    const std::string suffix = "." + domain;
    // A team host is exactly 32 fingerprint characters followed by "." and the domain. Example:
    // with domain "relay.test" the host must be 43 characters long.
    if (host.size() != 32 + suffix.size() || !host.ends_with(suffix) ||
        !relay::ValidFingerprint(host.substr(0, 32))) {
      co_return co_await Reply(Plain(404, "no such team"), keep_alive);
    }
    std::string fingerprint = host.substr(0, 32);
    // The tunnel path is handled before FindTunnel, because it is how a team's tunnel gets
    // created.
    if (req.raw_path == kTunnelPath) co_return co_await Tunnel(fingerprint, req, std::move(raw));
    auto tunnel = relay_.FindTunnel(fingerprint);
    if (!tunnel) co_return co_await Reply(Plain(502, std::string(kNoTunnel.text)), keep_alive);
    if (upgrade) co_return co_await Upgrade(*tunnel, req);
    auto resp = co_await tunnel->RoundTrip(Outgoing(req));
    if (!resp) co_return co_await Reply(RefusalFor(resp.error()), keep_alive);
    auto body = relay::DecodeBody(resp->body, resp->is_binary);
    // No interim or made-up statuses: the member gets one whole answer.
    if (!body || resp->status < 200 || resp->status > 599) {
      co_return co_await Reply(Plain(502, "bad answer from the team's host"), keep_alive);
    }
    http::response<http::string_body> out{http::status(unsigned(resp->status)), 11};
    CopyFields(resp->headers, out);
    out.body() = std::move(*body);
    co_return co_await Reply(std::move(out), keep_alive);
  }

  // A failed or timed-out write returns false, which ends Run.
  Task<bool> Reply(http::response<http::string_body> r, bool keep_alive) {
    r.keep_alive(keep_alive);
    r.prepare_payload();
    deadline_.Arm(kWriteTimeout);
    error_code ec;
    co_await http::async_write(*stream_, r, Await(ec));
    deadline_.Disarm();
    co_return !ec;
  }

  Task<bool> Tunnel(const std::string& fingerprint, net::Request& req, BeastRequest raw) {
    // The token is taken before the websocket check, so a good token in a request that is not a
    // websocket upgrade is still used up.
    if (!relay_.TakeToken(fingerprint, req.Query("token")) || !websocket::is_upgrade(raw)) {
      co_return co_await Reply(Plain(403, "unknown or expired tunnel token"), false);
    }
    // stream_ is moved into the websocket, so this connection must not use it again; every path
    // below returns false.
    TunnelSocket ws(std::move(*stream_));
    // header_timeout limits the websocket handshake, and there is no idle timeout and no
    // keep-alive pings.
    ws.set_option(websocket::stream_base::timeout{relay_.config_.header_timeout, websocket::stream_base::none(), false});
    // Binary framing needs both the relay's config and the member offering the protocol; the
    // decorator then echoes that protocol in the handshake answer.
    bool binary = relay_.config_.binary_framing &&
                  req.headers.HasToken("Sec-WebSocket-Protocol", relay::kFramingProtocol);
    if (binary) {
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, relay::kFramingProtocol);
      }));
    }
    ws.read_message_max(relay_.config_.max_message);
    deadline_.Disarm();
    // Admit and Stop now close the socket under the websocket while the accept is pending.
    conn_->close = [s = &ws] { s->next_layer().Close(); };
    error_code ec;
    co_await ws.async_accept(raw, Await(ec));
    if (ec) co_return false;
    // A tunnel lasts for hours: what opened it (this connection's
    // coroutines, its request and buffers) ends here, and the tunnel goes on
    // as a coroutine of its own, counted as a connection still.
    auto tunnel = std::make_shared<relayd::Tunnel>(fingerprint, std::move(ws), binary, relay_.config_, relay_.buffered_);
    // The tunnel gets its own conns_ entry with no waiting_since, so Admit never picks it but Stop
    // still closes it.
    uint64_t id = relay_.next_conn_++;
    relay_.conns_.emplace(id, std::make_shared<Conn>(Conn{[t = tunnel.get()] { t->Close(); }, std::nullopt}));
    // This connection's coroutine returns right away and Serve frees its slot, while RunTunnel
    // goes on independently.
    asio::co_spawn(relay_.io_, relay_.RunTunnel(id, fingerprint, std::move(tunnel), remote_), asio::detached);
    co_return false;
  }

  Task<bool> Upgrade(relayd::Tunnel& tunnel, net::Request& req) {
    auto opened = tunnel.OpenStream(Outgoing(req));
    if (!opened) co_return co_await Reply(RefusalFor(opened.error()), false);
    auto [id, pipe] = std::move(*opened);
    // self keeps the tunnel alive for as long as this coroutine uses the tunnel and the pipe.
    auto self = tunnel.shared_from_this();

    // The coordination server's answer arrives as raw bytes; its head
    // decides what the member gets.
    const auto head_deadline = Clock::now() + relay_.config_.upgrade_timeout;
    std::string buf;
    size_t end;
    // Chunks are gathered until the blank line that ends the head. Once buf is larger than
    // kMaxAnswerHead no more is read, chunk stays empty and the member gets a 502, or a 504 if the
    // deadline has passed.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      std::optional<std::string> chunk;
      if (buf.size() <= kMaxAnswerHead) chunk = co_await pipe->Pop(head_deadline);
      if (!chunk) {
        tunnel.CloseStream(id, 1000, "closed");
        if (Clock::now() >= head_deadline)
          co_return co_await Reply(Plain(504, "the team's host did not answer in time"), false);
        co_return co_await Reply(Plain(502, "bad answer from the team's host"), false);
      }
      buf += *chunk;
    }
    auto head = ParseAnswerHead(std::string_view(buf).substr(0, end + 4));
    if (!head) {
      tunnel.CloseStream(id, 1000, "closed");
      co_return co_await Reply(Plain(502, "bad answer from the team's host"), false);
    }
    // Bytes after the head are either the refusal's body or the first bytes of the upgraded
    // stream.
    std::string rest = buf.substr(end + 4);

    // Any status other than 101 becomes one ordinary answer, sent after the stream is closed, and
    // the connection ends.
    if (head->status != 101) {
      auto body = co_await Refusal(*head, std::move(rest), *pipe, head_deadline);
      tunnel.CloseStream(id, 1000, "closed");
      if (!body || head->status < 200 || head->status > 599) {
        co_return co_await Reply(Plain(502, "bad answer from the team's host"), false);
      }
      http::response<http::string_body> out{http::status(unsigned(head->status)), 11};
      CopyFields(head->headers, out);
      out.body() = std::move(*body);
      co_return co_await Reply(std::move(out), false);
    }

    http::response<http::empty_body> switching{http::status::switching_protocols, 11};
    CopyFields(head->headers, switching);
    // The host's Upgrade value is used when it gives one; otherwise the member's own is echoed.
    std::string protocol = head->headers.Get("Upgrade");
    if (protocol.empty()) protocol = req.headers.Get("Upgrade");
    switching.set(http::field::connection, "Upgrade");
    switching.set(http::field::upgrade, protocol);
    deadline_.Arm(relay_.config_.member_write_timeout);
    error_code ec;
    co_await http::async_write(*stream_, switching, Await(ec));
    deadline_.Disarm();
    if (ec) {
      tunnel.CloseStream(id, 1000, "closed");
      co_return false;
    }
    // The pipe is given the connection's close callback.
    pipe->Attach(conn_->close);
    // Down closes the member's connection when it ends, which fails Up's pending read; Up closes
    // the stream and aborts the pipe when it ends.
    co_await (Down(tunnel, id, *pipe, std::move(rest)) && Up(tunnel, id, *pipe));
    co_return false;
  }

  // Host to member, fed by the pipe.
  Task<> Down(relayd::Tunnel& tunnel, const std::string& id, StreamPipe& pipe, std::string rest) {
    // The bytes already read after the head go first. Pop returning nothing ends the loop, and
    // empty chunks are skipped.
    std::optional<std::string> chunk = std::move(rest);
    for (; chunk; chunk = co_await pipe.Pop()) {
      if (chunk->empty()) continue;
      deadline_.Arm(relay_.config_.member_write_timeout);
      error_code ec;
      co_await asio::async_write(*stream_, asio::buffer(*chunk), Await(ec));
      deadline_.Disarm();
      if (ec) break;
      // Consumed is reported only after the write succeeds, so the host is credited only for bytes
      // the member has actually taken.
      tunnel.Consumed(id, chunk->size());
    }
    conn_->close();
  }

  // Member to host, as fast as the tunnel takes it.
  Task<> Up(relayd::Tunnel& tunnel, const std::string& id, StreamPipe& pipe) {
    std::vector<uint8_t> chunk(kChunk);
    for (;;) {
      // With binary framing, each read is limited by the credit the host has granted, and zero
      // credit ends the upload. Text framing has no credit and reads full chunks.
      size_t room = tunnel.Binary() ? co_await pipe.TakeCredit(chunk.size()) : chunk.size();
      if (room == 0) break;
      error_code ec;
      size_t n = co_await stream_->async_read_some(asio::buffer(chunk.data(), room), Await(ec));
      if (ec || n == 0) break;
      // Unused credit is returned. Example: room 32768 and n 1000 give 31768 back to the pipe.
      if (tunnel.Binary() && n < room) pipe.AddCredit(uint32_t(room - n));
      if (!co_await tunnel.SendData(id, ByteView(chunk.data(), n))) break;
    }
    // An aborted pipe means this side fell too far behind, so the stream is closed with 1011
    // instead of a normal 1000.
    tunnel.CloseStream(id, pipe.Aborted() ? 1011 : 1000, pipe.Aborted() ? "member too slow" : "closed");
    pipe.Abort();
  }

  // The whole body of a refused upgrade, as far as the host sends it.
  static Task<Result<std::string>> Refusal(const AnswerHead& head, std::string bytes, StreamPipe& pipe,
                                           Clock::time_point deadline) {
    // With neither chunked coding nor a length, the body runs until the pipe ends; otherwise each
    // arrival is tried as a complete body. Reading stops after kMaxRefusalBody + kMaxAnswerHead
    // bytes, at the deadline or at the stream's end, and whatever has arrived by then is parsed
    // once more.
    const bool until_end = !head.chunked && !head.content_length;
    for (;;) {
      if (!until_end) {
        auto body = ReadAnswerBody(head, bytes, [] { return std::nullopt; });
        if (body) co_return body;
      }
      if (bytes.size() > kMaxRefusalBody + kMaxAnswerHead) break;
      auto more = co_await pipe.Pop(deadline);
      if (!more) break;
      bytes += *more;
    }
    co_return ReadAnswerBody(head, std::move(bytes), [] { return std::nullopt; });
  }

  Relay& relay_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<TlsSocket> stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  Deadline deadline_;
};

// The domain and certificate are checked before anything is built, so a Relay only exists with a
// valid configuration.
Result<std::unique_ptr<Relay>> Relay::New(Config config) {
  if (!relay::ValidDnsName(config.domain)) return Fail("relayd: domain " + Quote(config.domain) + " is not valid");
  auto tls = crypto::TlsContext::Server(config.cert_file, config.key_file);
  if (!tls) return Fail("relayd: certificate: " + tls.error().Text());
  crypto::ForManyIdleConnections(**tls);
  return std::unique_ptr<Relay>(new Relay(std::move(config), std::move(*tls)));
}

// buffered_ starts at zero with max_buffered as its limit and is handed to every tunnel.
Relay::Relay(Config config, std::shared_ptr<const crypto::TlsContext> tls)
    : config_(std::move(config)),
      keys_(crypto::GenerateKeyPair()),
      proxy_key_text_(Hex(keys_.public_key)),
      tls_(std::move(tls)),
      buffered_{0, config_.max_buffered},
      region_(config_) {}

Relay::~Relay() {
  // Stop comes first so the loop's thread has ended before the key is wiped.
  Stop();
  crypto::Wipe(keys_.private_key);
}

Result<std::string> Relay::Start() {
  auto hp = net::SplitHostPort(config_.listen);
  if (!hp) return Fail(Wrap("relayd: listen " + Quote(config_.listen), hp.error()));
  error_code ec;
  // An empty host listens on every IPv4 address. A port of 0 lets the system choose one, and the
  // string returned reports the port actually bound.
  auto address = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) return Fail("relayd: listen " + Quote(config_.listen) + ": " + ec.message());
  acceptor_ = std::make_unique<tcp::acceptor>(io_);
  tcp::endpoint ep(address, hp->second);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("relayd: listen " + Quote(config_.listen) + ": " + ec.message());
  auto bound = acceptor_->local_endpoint();
  asio::co_spawn(io_, Accept(), asio::detached);
  // ran_out_ is set once io_.run returns, which happens when every coroutine has finished.
  thread_ = std::thread([this] {
    io_.run();
    ran_out_.set_value();
  });
  return net::JoinHostPort(bound.address().to_string(), bound.port());
}

void Relay::Stop() {
  // A relay that was never started, or is already stopped and joined, returns here, which makes
  // the destructor's call harmless.
  if (!thread_.joinable()) return;
  auto ended = ran_out_.get_future();
  // The closing is posted to the loop because conns_, the acceptor and the region belong to its
  // thread.
  asio::post(io_, [this] {
    error_code ec;
    acceptor_->close(ec);
    region_.Stop();
    // The walk goes over a copy, so the map may change while connections are closed without
    // disturbing it.
    auto conns = conns_;
    for (auto& [id, c] : conns) c->close();
  });
  // Every coroutine ends once its socket is closed, and the loop with them;
  // one that does not is cut short.
  if (ended.wait_for(5s) != std::future_status::ready) {
    Log("relayd", "connections still open after 5s; stopping anyway");
    io_.stop();
  }
  thread_.join();
}

bool Relay::HasTunnel(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  return tunnels_.contains(fingerprint);
}

std::shared_ptr<Tunnel> Relay::FindTunnel(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(fingerprint);
  return it == tunnels_.end() ? nullptr : it->second;
}

void Relay::LogLimit(const std::string& what) {
  auto now = Clock::now();
  auto [it, fresh] = limit_logged_.try_emplace(what, now);
  if (!fresh && now - it->second < 60s) return;
  it->second = now;
  Log("relayd", "limit reached: " + what);
}

// Below max_conns a newcomer is admitted. At the limit, the idle connection that has waited
// longest for a request is closed to make room; if none is idle the newcomer is refused. The one
// closed stays in conns_ until its coroutine ends, so the count can briefly exceed max_conns.
bool Relay::Admit() {
  if (conns_.size() < config_.max_conns) return true;
  std::shared_ptr<Conn> oldest;
  for (auto& [id, c] : conns_) {
    if (c->waiting_since && (!oldest || *c->waiting_since < *oldest->waiting_since)) oldest = c;
  }
  LogLimit(std::to_string(config_.max_conns) + " connections (--max-conns); " +
           (oldest ? "closing the one that waited longest for a request" : "refusing newcomers"));
  if (!oldest) return false;
  oldest->waiting_since.reset();
  oldest->close();
  return true;
}

Task<> Relay::Accept() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(Await(ec));
    // A closed acceptor means Stop ran, and the loop ends.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: the connections that end make room.
      LogLimit("accept: " + ec.message());
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(Await(ec));
      continue;
    }
    // A refused socket is closed when it goes out of scope.
    if (!Admit()) continue;
    // Credit and small answers must not wait for the peer's acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
  }
}

Task<> Relay::Serve(tcp::socket socket) {
  uint64_t id = next_conn_++;
  // waiting_since starts at now, so a connection that has not yet sent its first request can be
  // evicted by Admit.
  auto conn = std::make_shared<Conn>(Conn{[] {}, Clock::now()});
  conns_.emplace(id, conn);
  {
    // The block ensures the Connection's destructor runs, which resets conn->close, before the
    // entry is erased.
    Connection c(*this, std::move(socket), conn);
    co_await c.Run();
  }
  conns_.erase(id);
}

void Relay::Purge(Clock::time_point now) {
  // Runs at most once a second; callers hold mu_.
  if (now - last_purge_ < 1s) return;
  last_purge_ = now;
  for (auto it = inits_.begin(); it != inits_.end();) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const PendingInit& p) { return p.expires <= now; });
    // init_count_ falls by exactly the number of expired entries, so it keeps matching the lists'
    // total size.
    init_count_ -= before - list.size();
    it = list.empty() ? inits_.erase(it) : std::next(it);
  }
  std::erase_if(verified_, [&](const auto& kv) { return kv.second.expires <= now; });
}

Relay::Reply Relay::HandleApi(const net::Request& req) {
  bool init = req.path == "/api/register/init", verify = req.path == "/api/register/verify";
  if (init || verify) {
    // Method and size are checked here so HandleInit and HandleVerify can assume a POST with a
    // small body.
    if (req.method != "POST") return {405, "method not allowed\n", "text/plain; charset=utf-8", {{"Allow", "POST"}}};
    if (req.body.size() > kMaxApiBody) return {413, "request body too large\n"};
    return init ? HandleInit(req) : HandleVerify(req);
  }
  if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    return {200, "framewick relay: teams register at /api/register/init\n"};
  }
  return {404, "not found\n"};
}

Relay::Reply Relay::HandleInit(const net::Request& req) {
  auto body = json::Decode<relay::InitRequest>(req.body);
  if (!body) return {400, "invalid request: " + body.error().Text() + "\n"};
  // Only the exact text form, since the fingerprint is taken over the text.
  auto key = proto::ParseMachineKey(body->public_key);
  // A key only counts if its text round-trips exactly and gives a non-low-order secret with the
  // relay's private key.
  if (key && proto::MachineKeyText(*key) != body->public_key) key = Fail("not in canonical form");
  // A low-order key would give a secret anyone knows.
  if (!key || !crypto::X25519(keys_.private_key, *key)) return {400, "invalid public key\n"};
  relay::InitAnswer answer;
  answer.fingerprint = proto::Fingerprint(body->public_key);
  answer.nonce = Hex(crypto::RandomBytes(16));
  answer.proxy_public_key = proxy_key_text_;
  answer.protocol_version = relay::kProtocolVersion;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    Purge(now);
    // Registrations in progress are limited across all teams by max_pending, and per team by
    // kMaxInitsPerTeam. Example: a 17th init for one fingerprint drops that team's oldest one and
    // keeps the total count unchanged.
    if (init_count_ >= config_.max_pending) return {503, "too many registrations in progress\n"};
    auto& list = inits_[answer.fingerprint];
    if (list.size() >= kMaxInitsPerTeam) {
      list.erase(list.begin());
      --init_count_;
    }
    list.push_back({body->public_key, *key, answer.nonce, now + config_.registration_ttl});
    ++init_count_;
  }
  return {200, json::Encode(answer), "application/json"};
}

Relay::Reply Relay::HandleVerify(const net::Request& req) {
  auto body = json::Decode<relay::VerifyRequest>(req.body);
  if (!body) return {400, "invalid request: " + body.error().Text() + "\n"};
  const std::string& fingerprint = body->fingerprint;
  // The proof must be exactly 64 lowercase hex characters.
  if (!relay::ValidFingerprint(fingerprint) || body->proof.size() != 64 || !LowerHex(body->proof)) {
    return {400, "invalid request: want a fingerprint and a proof\n"};
  }
  std::vector<PendingInit> candidates;
  {
    std::lock_guard lock(mu_);
    Purge(Clock::now());
    // Candidates are copied under the lock so the X25519 work below runs without holding it.
    if (auto it = inits_.find(fingerprint); it != inits_.end()) candidates = it->second;
  }
  std::optional<std::string> nonce;
  for (const auto& c : candidates) {
    auto secret = crypto::X25519(keys_.private_key, c.key);
    if (!secret) continue;
    std::string expected = relay::registrationProof(*secret, fingerprint, c.key_text, c.nonce, proxy_key_text_);
    crypto::Wipe(*secret);
    if (crypto::ConstantTimeEqual(expected, body->proof)) {
      nonce = c.nonce;
      break;
    }
  }
  // Nothing changes for a proof that fails: the team's tunnel stays up.
  if (!nonce) return {403, "registration refused\n"};

  std::string token = Base64URL(crypto::RandomBytes(32));
  {
    std::lock_guard lock(mu_);
    auto it = inits_.find(fingerprint);
    bool consumed = false;
    if (it != inits_.end()) {
      size_t before = it->second.size();
      // The matching nonce is removed under the lock again; if another verify removed it
      // meanwhile, consumed stays false and this one is refused.
      std::erase_if(it->second, [&](const PendingInit& p) { return p.nonce == *nonce; });
      consumed = it->second.size() < before;
      init_count_ -= before - it->second.size();
      if (it->second.empty()) inits_.erase(it);
    }
    // Each nonce proves one registration.
    if (!consumed) return {403, "registration refused\n"};
    // A team that already has a tunnel or a pending token is never refused for lack of room.
    if (!tunnels_.contains(fingerprint) && !verified_.contains(fingerprint) &&
        tunnels_.size() + verified_.size() >= config_.max_teams) {
      LogLimit(std::to_string(config_.max_teams) + " teams (--max-teams)");
      return {503, "the relay is full\n"};
    }
    // A newer verification replaces any earlier token for the same fingerprint.
    verified_[fingerprint] = {token, Clock::now() + config_.registration_ttl};
  }
  std::string host = fingerprint + "." + config_.domain;
  relay::VerifyAnswer answer{fingerprint, "wss://" + host + std::string(kTunnelPath) + "?token=" + token,
                             "https://" + host + "/"};
  return {200, json::Encode(answer), "application/json"};
}

bool Relay::TakeToken(const std::string& fingerprint, const std::string& token) {
  std::lock_guard lock(mu_);
  Purge(Clock::now());
  auto it = verified_.find(fingerprint);
  // An empty token never matches, and a matching one is erased so it opens one tunnel only.
  bool valid = it != verified_.end() && !token.empty() && crypto::ConstantTimeEqual(token, it->second.token);
  if (valid) verified_.erase(it);
  return valid;
}

Task<> Relay::RunTunnel(uint64_t conn, std::string fingerprint, std::shared_ptr<Tunnel> tunnel, std::string from) {
  std::shared_ptr<Tunnel> old;
  {
    std::lock_guard lock(mu_);
    // The new tunnel replaces any old one under the lock, and the old one is closed after the lock
    // is released.
    old = std::exchange(tunnels_[fingerprint], tunnel);
  }
  if (old) old->Close();
  Log("relayd", "tunnel up for " + fingerprint + " from " + from);
  co_await tunnel->Serve();
  {
    std::lock_guard lock(mu_);
    // Removed only if still this tunnel, so the end of a replaced tunnel does not remove its
    // successor.
    if (auto it = tunnels_.find(fingerprint); it != tunnels_.end() && it->second == tunnel) tunnels_.erase(it);
  }
  conns_.erase(conn);
  Log("relayd", "tunnel down for " + fingerprint);
}

}  // namespace fwk::relayd
