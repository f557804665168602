/*
 * Registers this host with a relay by proving it holds its private key, then keeps a websocket
 * tunnel open and serves what the relay sends over it, reconnecting with growing delays. Plain
 * requests are replayed against the target over HTTP, each in its own thread, and their answers
 * are sent back on the tunnel. Stream messages open a TCP connection to the target: one thread
 * copies the server's bytes to the relay, and a writer thread writes the relay's bytes to the
 * server. The streams map, keyed by the relay's ID, ties incoming data to the stream it belongs
 * to. With binary framing, credit frames bound how far either side may run ahead.
 */
#include "relay/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/secret.h"
#include "net/headers.h"
#include "relay/frame.h"
#include "relay/urls.h"

namespace fwk::relay {

namespace {

using namespace std::chrono_literals;

// Limit for each HTTP call: registration posts and forwarded requests alike.
constexpr auto kHttpTimeout = 30s;
constexpr auto kDialTimeout = 20s;
// A tunnel silent this long is ended. A ping every 30 s keeps a live tunnel well inside this
// limit.
constexpr auto kReadDeadline = 90s;
constexpr auto kPingEvery = 30s;
constexpr auto kWriteDeadline = 30s;
constexpr auto kStreamDialTimeout = 10s;
// Reconnect delays start at 2 s and double up to 60 s; a tunnel that lived longer than 60 s resets
// them.
constexpr auto kFirstDelay = 2s;
constexpr auto kMaxDelay = 60s;
constexpr auto kLongTunnel = 60s;
// Caps on a registration answer and on the error text kept from a failed one; a forwarded body may
// reach 16 MiB.
constexpr uint64_t kMaxAnswer = 64 * 1024;
constexpr uint64_t kMaxErrorText = 512;
constexpr uint64_t kMaxForwardBody = 16 << 20;
// What one read of a stream sends; the JSON messages keep to 32 KiB.
constexpr size_t kChunk = 128 * 1024;
constexpr size_t kJsonChunk = 32 * 1024;
// A 16 MiB answer in base64, its fields and the JSON around them.
constexpr uint64_t kMaxMessage = 24 << 20;
// The relay is not trusted with our threads either: what it asks for beyond
// these is refused at once.
constexpr size_t kMaxRequests = 64;
constexpr size_t kMaxStreams = 256;
// Unknown message types are logged, but a relay must not fill the log.
constexpr int kMaxUnknownLogged = 20;

// Headers that concern one connection rather than the message. forward drops these, matching names
// without regard to case, before passing a request on.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (net::EqualFold(name, h)) return true;
  }
  return false;
}

// Content types whose body forward may send as a plain JSON string; the body must still be valid
// UTF-8.
bool TextType(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.find("json") != std::string_view::npos ||
         content_type.find("xml") != std::string_view::npos ||
         content_type.find("x-www-form-urlencoded") != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Undecodable data is dropped by the caller.
template <class T>
std::optional<T> DecodeAs(const json::Value& data) {
  // Data that is not an object is rejected before FromJson runs, so a string or a number where an
  // object belongs yields nullopt.
  if (!data.is_object()) return std::nullopt;
  T out{};
  if (!json::FromJson(data, out)) return std::nullopt;
  return out;
}

}  // namespace

// One websocket to the relay, shared by the read loop, the keepalive thread and every request and
// stream thread. write_mu keeps their frames from interleaving.
struct Client::Tunnel {
  Tunnel(net::WebSocket w, Context c, bool b) : ws(std::move(w)), ctx(std::move(c)), binary(b) {}
  net::WebSocket ws;
  std::mutex write_mu;
  // Ends with the tunnel.
  Context ctx;
  // The relay answered the offer of binary framing.
  const bool binary;
};

// One upgraded connection to the coordination server.
struct Client::Stream {
  explicit Stream(std::shared_ptr<net::Stream> c) : conn(std::move(c)) {}
  // Wakes both of its threads and ends the connection.
  void Close() {
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    // The connection is closed after mu is released, so the lock is not held across the close.
    conn->Close();
  }

  std::shared_ptr<net::Stream> conn;
  std::mutex mu;
  std::condition_variable cv;
  // From the relay, not yet written to the server.
  std::deque<std::string> inbox;
  // The size of everything queued in inbox; deliver compares it with kStreamWindow before it
  // queues more.
  size_t inbox_bytes = 0;
  // The writer thread is writing what it took from the inbox.
  bool writing = false;
  // Written to the server and not yet credited to the relay.
  uint64_t owed = 0;
  // With binary framing: bytes the relay will still take from us.
  uint64_t credit = kStreamWindow;
  // Set only by Close; every wait on cv also wakes when it is set.
  bool done = false;
};

// Returns the current delay and doubles the next one, up to 60 s: 2, 4, 8, 16, 32, 60, 60 s. A
// tunnel that lived longer than 60 s first resets the delay to 2 s, so that retry waits 2 s and
// the next one 4 s.
Clock::duration Backoff::Next(std::optional<Clock::duration> tunnel_lived) {
  if (tunnel_lived && *tunnel_lived > kLongTunnel) delay_ = kFirstDelay;
  Clock::duration wait = delay_;
  delay_ = std::min<Clock::duration>(delay_ * 2, kMaxDelay);
  return wait;
}

// Under a second the delay prints as ms. Otherwise it prints as seconds with trailing zeros of the
// fraction dropped, and as minutes and seconds from a minute up: 500 ms gives 500ms, 1500 ms gives
// 1.5s, and 90250 ms gives 1m30.25s.
std::string FormatDelay(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto s = ms / 1000;
  // Adding 1000 pads the remainder to three digits: 5 ms becomes 1005, then .005.
  std::string frac = ms % 1000 != 0 ? "." + std::to_string(1000 + ms % 1000).substr(1) : "";
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (s < 60) return std::to_string(s) + frac + "s";
  return std::to_string(s / 60) + "m" + std::to_string(s % 60) + frac + "s";
}

// Trims slashes from the URL and derives the relay domain from it before construction, so an
// unusable URL fails here rather than later in Run.
Result<std::unique_ptr<Client>> Client::New(std::string_view relay_url, std::string target,
                                            const crypto::PrivateKey& noise, Options options) {
  std::string url = TrimSlashes(relay_url);
  auto domain = relayDomain(url);
  if (!domain) return Fail(domain.error());
  return std::unique_ptr<Client>(
      new Client(std::move(url), std::move(*domain), std::move(target), noise, std::move(options)));
}

// The fingerprint comes from the machine-key text of the public half of noise, the same text
// registerHost sends, so the relay's answer can be compared with it.
Client::Client(std::string relay_url, std::string domain, std::string target, const crypto::PrivateKey& noise,
               Options options)
    : relay_url_(std::move(relay_url)),
      domain_(std::move(domain)),
      target_(std::move(target)),
      noise_(noise),
      key_text_(proto::MachineKeyText(crypto::PublicKeyOf(noise))),
      fingerprint_(proto::Fingerprint(key_text_)),
      http_([&] {
        // One client, keeping up to 16 idle connections per host, serves registration, the tunnel
        // dial and forwarded requests.
        net::ClientOptions o;
        o.extra_ca_file = options.extra_ca_file;
        o.resolve = options.resolve;
        o.timeout = kHttpTimeout;
        o.max_idle_per_host = 16;
        return o;
      }()),
      binary_framing_(options.binary_framing) {}

// Waits for forwarded requests to finish, closes any streams still listed, then wipes the private
// key held here.
Client::~Client() {
  requests_.JoinAll();
  closeAllStreams();
  crypto::Wipe(noise_);
}

// The public address is the fingerprint as a subdomain of the relay's domain.
std::string Client::PublicURL() const { return "https://" + fingerprint_ + "." + domain_; }

// Registers and holds a tunnel until ctx ends, retrying each failure after Backoff's delay. A
// tunnel's lifetime is passed to Backoff; a failed registration passes none, so the delay keeps
// growing.
void Client::Run(const Context& ctx) {
  Backoff backoff;
  while (!ctx.Done()) {
    std::optional<Clock::duration> lived;
    std::optional<Error> failure;
    auto tunnel_url = registerHost(ctx);
    if (tunnel_url) {
      Log("relay", "registered at " + PublicURL());
      auto start = Clock::now();
      auto ended = runTunnel(ctx, *tunnel_url);
      lived = Clock::now() - start;
      if (!ended) failure = ended.error();
    } else {
      failure = tunnel_url.error();
    }
    if (ctx.Done()) break;
    Clock::duration delay = backoff.Next(lived);
    Log("relay", (failure ? failure->Text() : std::string("tunnel ended")) + "; retrying in " + FormatDelay(delay));
    // When ctx ends during the wait, Sleep returns false and the loop ends without another
    // attempt.
    if (!ctx.Sleep(delay)) break;
  }
  // Request threads run on ctx rather than on a tunnel's context, so they can outlive a tunnel;
  // they are joined here before Run returns.
  requests_.JoinAll();
}

// Posts the request under the relay URL and parses the first JSON value of a 200 answer into
// answer. Any other status fails with up to 512 bytes of the body, trimmed.
Status Client::postJSON(const Context& ctx, std::string_view path, const json::Ordered& request, json::Value& answer) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = relay_url_ + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  req.body = request.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  req.timeout = kHttpTimeout;
  req.max_body = kMaxAnswer;
  req.max_error_body = kMaxErrorText;
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    std::string_view text = std::string_view(resp->body).substr(0, kMaxErrorText);
    return Fail(std::string(path) + ": HTTP " + std::to_string(resp->status) + ": " + std::string(TrimSpace(text)));
  }
  // A body cut at the limit does not parse, which is the point.
  auto value = json::ParseFirst(resp->body);
  if (!value) return Fail(value.error());
  answer = std::move(*value);
  return {};
}

// Registration takes two posts. init sends the key text and gets back the fingerprint, the
// protocol version, the relay's X25519 key and a nonce. verify sends a proof over these, made with
// the secret shared between our private key and the relay's key. checkRelayURLs vets the URLs from
// verify's answer before the tunnel URL is returned.
Result<std::string> Client::registerHost(const Context& ctx) {
  json::Value answer;
  if (auto s = postJSON(ctx, "/api/register/init", json::ToJson(InitRequest{key_text_}), answer); !s) {
    return Fail(Wrap("register init", s.error()));
  }
  InitAnswer init;
  if (auto s = json::FromJson(answer, init); !s) return Fail(Wrap("register init", s.error()));
  // The relay must derive the same fingerprint from our key text; if its value differs,
  // registration ends before any secret is computed.
  if (init.fingerprint != fingerprint_) {
    return Fail("relay fingerprint mismatch: local=" + fingerprint_ + " relay=" + init.fingerprint);
  }
  if (init.protocol_version != kProtocolVersion) {
    return Fail("relay speaks registration protocol v" + std::to_string(init.protocol_version) + ", need v" +
                std::to_string(kProtocolVersion));
  }
  auto proxy_key = Unhex(init.proxy_public_key);
  if (!proxy_key) return Fail(Wrap("relay public key", proxy_key.error()));
  // The decoded key must be exactly 32 bytes before it is copied into the fixed array; a shorter
  // or longer one fails here.
  if (proxy_key->size() != 32) {
    return Fail(Wrap("relay public key", Error("want 32 bytes, got " + std::to_string(proxy_key->size()))));
  }
  crypto::PublicKey proxy{};
  std::copy(proxy_key->begin(), proxy_key->end(), proxy.begin());
  auto secret = crypto::X25519(noise_, proxy);
  if (!secret) return Fail(secret.error());
  std::string proof = registrationProof(*secret, init.fingerprint, key_text_, init.nonce, init.proxy_public_key);
  // The shared secret is wiped once the proof is made; only the proof leaves this function.
  crypto::Wipe(*secret);

  if (auto s = postJSON(ctx, "/api/register/verify", json::ToJson(VerifyRequest{fingerprint_, proof}), answer); !s) {
    return Fail(Wrap("register verify", s.error()));
  }
  VerifyAnswer verified;
  if (auto s = json::FromJson(answer, verified); !s) return Fail(Wrap("register verify", s.error()));
  if (auto s = checkRelayURLs(fingerprint_, domain_, verified.fingerprint, verified.public_url, verified.tunnel_url);
      !s) {
    return Fail(s.error());
  }
  return verified.tunnel_url;
}

// Encodes a typed JSON message and writes it as a text frame under write_mu, with each write
// limited to 30 s.
Status Client::send(Tunnel& tunnel, std::string_view type, const json::Ordered& payload) {
  std::string frame = EncodeMessage(type, payload);
  std::lock_guard lock(tunnel.write_mu);
  auto s = tunnel.ws.Write(tunnel.ctx.WithTimeout(kWriteDeadline), frame, true);
  // A write cut short leaves the websocket unusable: end the tunnel now
  // rather than at the next read deadline.
  if (!s) tunnel.ctx.Cancel();
  return s;
}

// Like send, for an already encoded binary frame.
Status Client::sendFrame(Tunnel& tunnel, std::string_view frame) {
  std::lock_guard lock(tunnel.write_mu);
  auto s = tunnel.ws.Write(tunnel.ctx.WithTimeout(kWriteDeadline), frame, false);
  if (!s) tunnel.ctx.Cancel();
  return s;
}

// Closes a stream in whichever framing the tunnel agreed on. The result is ignored, because a
// failed write has already cancelled the tunnel.
void Client::sendClose(Tunnel& tunnel, const std::string& id, int code, std::string_view reason) {
  if (tunnel.binary)
    sendFrame(tunnel, EncodeClose(id, code, reason));
  else
    send(tunnel, kWsClose, json::ToJson(WsClose{id, code, std::string(reason)}));
}

// Dials the tunnel, then reads frames until a read fails, and hands each frame to its handler.
// Binary frames go to handleFrame, requests to request threads, stream opens to stream threads,
// and stream data and closes to the stream map. It always returns an error saying why the tunnel
// ended.
Status Client::runTunnel(const Context& ctx, const std::string& tunnel_url) {
  net::Headers offer, answer;
  if (binary_framing_) offer.Set("Sec-WebSocket-Protocol", std::string(kFramingProtocol));
  auto ws = net::WebSocket::Dial(ctx.WithTimeout(kDialTimeout), http_, tunnel_url, offer, kMaxMessage, &answer);
  if (!ws) return Fail(Wrap("tunnel dial", ws.error()));
  // Binary framing is used only if the relay echoes back the subprotocol offered.
  bool binary = binary_framing_ && answer.Get("Sec-WebSocket-Protocol") == kFramingProtocol;
  Log("relay", binary ? "tunnel connected (binary framing)" : "tunnel connected");
  // The tunnel's context is a child of ctx, so cancelling it ends this tunnel's reads, writes and
  // keepalive without ending Run.
  auto tunnel = std::make_shared<Tunnel>(std::move(*ws), ctx.WithCancel(), binary);

  ThreadGroup streams;
  // Pings every 30 s. When a ping fails or the tunnel's context ends, it cancels the tunnel, which
  // ends the read loop at its next read.
  std::thread keepalive([&] {
    while (tunnel->ctx.Sleep(kPingEvery)) {
      if (!send(*tunnel, kPing, json::Ordered::object())) break;
    }
    tunnel->ctx.Cancel();
  });

  int unknown = 0;
  Error end("tunnel closed");
  for (;;) {
    // Each read has 90 s, so with pings every 30 s a tunnel silent that long is ended.
    auto frame = tunnel->ws.Read(tunnel->ctx.WithTimeout(kReadDeadline));
    if (!frame) {
      end = frame.error();
      break;
    }
    if (tunnel->binary && !frame->text) {
      handleFrame(*tunnel, frame->data);
      continue;
    }
    auto msg = DecodeMessage(frame->data);
    // A message that does not decode is skipped rather than ending the tunnel.
    if (!msg) continue;
    if (msg->type == kPing || msg->type == kPong) continue;
    if (msg->type == kRequest) {
      auto req = DecodeAs<TunnelRequest>(msg->data);
      if (!req) continue;
      std::string id = req->id;
      // Requests get the outer ctx, so this tunnel ending does not end them, and the shared tunnel
      // pointer keeps it alive for their answers. Spawn refuses once 64 are running, and the
      // refused request gets a 503 at once.
      bool started = requests_.Spawn([this, tunnel, ctx, req = std::move(*req)] { handleRequest(tunnel, ctx, req); },
                                     kMaxRequests);
      if (!started) {
        send(*tunnel, kResponse,
             json::ToJson(TunnelResponse{id, 503, {{"Content-Type", "text/plain"}}, "Service Unavailable", false}));
      }
    } else if (msg->type == kWsOpen) {
      auto req = DecodeAs<TunnelRequest>(msg->data);
      if (!req) continue;
      std::string id = req->id;
      // Stream threads belong to this tunnel: at most 256 of them, and a refused one is closed
      // with code 1011.
      if (!streams.Spawn([this, tunnel, req = std::move(*req)] { handleStreamOpen(tunnel, req); }, kMaxStreams)) {
        sendClose(*tunnel, id, 1011, "too many streams");
      }
    } else if (msg->type == kWsData) {
      handleStreamData(*tunnel, msg->data);
    } else if (msg->type == kWsClose) {
      handleStreamClose(msg->data);
    } else if (++unknown <= kMaxUnknownLogged) {
      Log("relay", "unknown tunnel message " + Quote(msg->type.substr(0, 64)));
    }
  }

  // Cancelling stops the keepalive and the stream reads, and closing the streams wakes their
  // threads before they are joined. Closing again catches any stream registered in between, and
  // then the websocket is closed within 1 s.
  tunnel->ctx.Cancel();
  keepalive.join();
  closeAllStreams();
  streams.JoinAll();
  closeAllStreams();
  tunnel->ws.Close(Context::Background().WithTimeout(1s));
  return Fail(Wrap("tunnel read", end));
}

// Forwards one request and sends its answer; a failed send is only logged, as send has already
// cancelled the tunnel.
void Client::handleRequest(const std::shared_ptr<Tunnel>& tunnel, const Context& ctx, const TunnelRequest& req) {
  auto resp = forward(ctx, req);
  if (auto s = send(*tunnel, kResponse, json::ToJson(resp)); !s) Log("relay", "write response: " + s.error().Text());
}

// Replays a relayed request against target_ over plain HTTP and converts the answer. Any decoding
// or transport failure becomes a 502 and its reason is logged.
TunnelResponse Client::forward(const Context& ctx, const TunnelRequest& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string path = requestPath(req.url);
  auto fail = [&](const Error& e) {
    Log("relay", method + " " + path + ": " + e.Text());
    return TunnelResponse{req.id, 502, {{"Content-Type", "text/plain"}}, "Bad Gateway", false};
  };
  auto body = DecodeBody(req.body, req.is_binary);
  if (!body) return fail(body.error());
  net::ClientRequest out;
  out.method = method;
  out.url = "http://" + target_ + path;
  // The target's own Host, as for any request this client makes; the
  // connection's framing is this hop's business.
  for (const auto& [name, value] : req.headers) {
    if (!net::EqualFold(name, "Host") && !HopByHop(name)) out.headers.Set(name, value);
  }
  out.body = std::move(*body);
  out.timeout = kHttpTimeout;
  out.max_body = kMaxForwardBody;
  // Its own context: a plain request is not bound to the tunnel it came on.
  auto resp = http_.Do(ctx, std::move(out));
  if (!resp) return fail(resp.error());

  TunnelResponse answer;
  answer.id = req.id;
  answer.status = resp->status;
  // When a header name repeats, ignoring case, only its first value is kept.
  for (const auto& [name, value] : resp->headers) {
    bool seen = std::any_of(answer.headers.begin(), answer.headers.end(),
                            [&](const auto& kv) { return net::EqualFold(kv.first, name); });
    if (!seen) answer.headers.emplace(name, value);
  }
  // An empty body goes as an empty string and textual UTF-8 goes as it is; anything else, an
  // image/png body for example, goes as base64 with is_binary set.
  if (resp->body.empty()) {
    answer.body = "";
  } else if (TextType(resp->headers.Get("Content-Type")) && ValidUtf8(resp->body)) {
    // Text that is not UTF-8 would not survive JSON, so it goes as bytes.
    answer.body = std::move(resp->body);
  } else {
    answer.body = Base64(AsBytes(resp->body));
    answer.is_binary = true;
  }
  return answer;
}

// Runs in a stream thread. It rebuilds the request head, dials target_, writes head and body, and
// registers the stream. It then starts writeStream for the relay's bytes and itself copies the
// server's bytes to the relay until either side ends.
void Client::handleStreamOpen(const std::shared_ptr<Tunnel>& tunnel, const TunnelRequest& req) {
  const std::string& id = req.id;
  std::string method = req.method.empty() ? "GET" : req.method;
  auto body = DecodeBody(req.body, req.is_binary);
  if (!body) return sendClose(*tunnel, id, 1011, "bad body");

  // Whatever the relay sends must not split the request line or a header.
  std::string head = method + " " + requestPath(req.url) + " HTTP/1.1\r\n";
  // The method must pass the header-name check. Validity accumulates over all headers and is
  // tested after the loop, before anything is dialled or sent.
  bool valid = net::ValidHeaderName(method);
  bool has_length = false;
  for (const auto& [name, value] : req.headers) {
    // The relay's Host is dropped; target_'s own Host is added after the loop.
    if (net::EqualFold(name, "Host")) continue;
    valid = valid && net::ValidHeaderName(name) && net::ValidHeaderValue(value);
    has_length = has_length || net::EqualFold(name, "Content-Length");
    head += name + ": " + value + "\r\n";
  }
  if (!valid) return sendClose(*tunnel, id, 1011, "bad request");
  head += "Host: " + target_ + "\r\n";
  // A body sent without a Content-Length from the relay gets one, so the server knows where it
  // ends; an empty body gets none.
  if (!body->empty() && !has_length) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  head += "\r\n";

  // The dial is bound to the tunnel's context, so an ending tunnel also ends it; it has 10 s.
  auto fd = net::DialTcp(tunnel->ctx.WithTimeout(kStreamDialTimeout), target_);
  if (!fd) {
    Log("relay", "cannot dial the coordination server at " + target_ + ": " + fd.error().Text());
    return sendClose(*tunnel, id, 1011, "unreachable");
  }
  auto stream = std::make_shared<Stream>(net::SocketStream(*fd));
  const auto& conn = stream->conn;
  // Head and body go out in one vectored write.
  ByteView pieces[] = {AsBytes(head), AsBytes(*body)};
  if (auto s = conn->WriteV(tunnel->ctx.WithTimeout(kWriteDeadline), pieces); !s) {
    conn->Close();
    return sendClose(*tunnel, id, 1011, "write failed");
  }
  {
    std::lock_guard lock(streams_mu_);
    // The stream joins the map only after its request is written, so data for this ID that arrives
    // earlier finds no stream and is dropped by deliver.
    if (!streams_.emplace(id, stream).second) {
      // The relay reused a live ID: the stream it names stays as it is.
      conn->Close();
      Log("relay", "stream " + id + ": opened twice");
      return;
    }
  }
  // The writer holds its own shared_ptr to the stream, which keeps the stream alive after
  // dropStream removes it from the map.
  std::thread writer([this, tunnel, id, stream] { writeStream(*tunnel, id, *stream); });

  // With binary framing the bytes are read in behind the frame's head, so
  // they go out as they came in.
  const std::string data_head = tunnel->binary ? EncodeData(id, {}) : std::string();
  const size_t at = data_head.size();
  // Room for the frame head and a 128 KiB chunk; the JSON path has no head and uses only 32 KiB of
  // it.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(at + kChunk);
  std::copy(data_head.begin(), data_head.end(), buf.get());
  for (;;) {
    // In binary mode a read takes no more than the relay's remaining credit: 10000 bytes of credit
    // caps it at 10000 even with 128 KiB free. At zero credit it waits for a credit frame or for
    // Close.
    size_t room = tunnel->binary ? kChunk : kJsonChunk;
    if (tunnel->binary) {
      // The relay holds no more of a stream than it has room for.
      std::unique_lock lock(stream->mu);
      stream->cv.wait(lock, [&] { return stream->credit > 0 || stream->done; });
      if (stream->done) break;
      room = std::min<uint64_t>(room, stream->credit);
    }
    auto n = conn->ReadSome(tunnel->ctx, std::span(buf.get() + at, room));
    if (!n) {
      // A closed connection or a tunnel shutdown ends the copy quietly; other read errors are
      // logged first.
      if (!n.error().Is(net::kClosed) && !tunnel->ctx.Done()) Log("relay", "stream " + id + ": " + n.error().Text());
      break;
    }
    if (*n == 0) break;
    ByteView bytes(buf.get() + at, *n);
    if (tunnel->binary) {
      {
        std::lock_guard lock(stream->mu);
        // Credit is spent before the frame is sent, so a credit frame that arrives meanwhile adds
        // to the reduced amount.
        stream->credit -= *n;
      }
      if (!sendFrame(*tunnel, AsText(ByteView(buf.get(), at + *n)))) break;
    } else if (!send(*tunnel, kWsData, json::ToJson(WsData{id, Base64(bytes), true}))) {
      break;
    }
  }
  // However the copy ended, the relay is told the stream closed. The map entry is removed only if
  // it still holds this connection, and Close wakes the writer before it is joined.
  sendClose(*tunnel, id, 1000, "closed");
  dropStream(id, conn.get());
  stream->Close();
  writer.join();
}

// Writer thread: takes queued chunks from inbox in order, writes each to the server, then credits
// the relay for it.
void Client::writeStream(Tunnel& tunnel, const std::string& id, Stream& stream) {
  for (;;) {
    std::string bytes;
    {
      std::unique_lock lock(stream.mu);
      // Clearing writing before the wait tells deliver the socket is idle, so it may again write
      // directly.
      stream.writing = false;
      stream.cv.wait(lock, [&] { return !stream.inbox.empty() || stream.done; });
      if (stream.done) return;
      bytes = std::move(stream.inbox.front());
      stream.inbox.pop_front();
      stream.inbox_bytes -= bytes.size();
      stream.writing = true;
      // Wakes a deliver that is waiting for inbox room in JSON mode.
      stream.cv.notify_all();
    }
    if (!stream.conn->Write(tunnel.ctx.WithTimeout(kWriteDeadline), bytes)) {
      // A failed write removes only this connection's entry, leaving alone any stream reopened
      // under the same ID.
      dropStream(id, stream.conn.get());
      return;
    }
    if (!creditWritten(tunnel, id, stream, bytes.size())) return;
  }
}

// Credit builds up until a quarter of kStreamWindow is owed and is then sent in one credit frame.
// JSON mode has no credit, so it returns true at once.
bool Client::creditWritten(Tunnel& tunnel, const std::string& id, Stream& stream, size_t bytes) {
  if (!tunnel.binary) return true;
  uint64_t grant = 0;
  {
    std::lock_guard lock(stream.mu);
    stream.owed += bytes;
    // Credit in a few large grants rather than one per message.
    if (stream.owed >= kStreamWindow / 4) grant = std::exchange(stream.owed, 0);
  }
  // False only when a credit frame was due and could not be sent.
  return grant == 0 || sendFrame(tunnel, EncodeCredit(id, uint32_t(grant)));
}

// Returns a shared reference, so a caller can still use the stream after it leaves the map.
std::shared_ptr<Client::Stream> Client::findStream(const std::string& id) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Passes bytes from the relay on to a stream's server. When the inbox is empty and the writer idle
// they are written at once, otherwise they are queued; bytes for an unknown ID are dropped.
void Client::deliver(Tunnel& tunnel, const std::string& id, std::string bytes) {
  auto stream = findStream(id);
  if (!stream) return;
  std::unique_lock lock(stream->mu);
  if (tunnel.binary) {
    // A relay that sends past its credit has lost track of the stream.
    if (stream->inbox_bytes + bytes.size() > kStreamWindow) {
      // Close locks mu again inside dropStream, so mu must be released first.
      lock.unlock();
      Log("relay", "stream " + id + ": the relay sent past its credit");
      dropStream(id, stream->conn.get());
      return;
    }
  } else {
    // JSON has no credit: the tunnel waits for this stream's server, as
    // the relay expects of a host that speaks it.
    stream->cv.wait(lock, [&] { return stream->inbox_bytes < kStreamWindow || stream->done; });
  }
  // Bytes for a stream closed before or during the wait are dropped.
  if (stream->done) return;
  size_t sent = 0;
  if (stream->inbox.empty() && !stream->writing) {
    // Most messages (a request, an answer's worth) fit in the socket at
    // once: this thread writes them rather than wake the writer for them.
    // The writer is idle, so nothing overtakes what it wrote last.
    ssize_t n = ::send(stream->conn->Fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The non-blocking send takes what fits; a full socket or an error leaves sent at 0, and all
    // the bytes are queued.
    if (n > 0) sent = size_t(n);
  }
  if (sent < bytes.size()) {
    // Only the unsent tail is queued: of 100 bytes with 60 sent, the last 40.
    bytes.erase(0, sent);
    stream->inbox_bytes += bytes.size();
    stream->inbox.push_back(std::move(bytes));
    stream->cv.notify_all();
  }
  lock.unlock();
  // Credit is given here only for the bytes written here; queued bytes are credited by the writer
  // once it writes them.
  if (sent > 0) creditWritten(tunnel, id, *stream, sent);
}

// Binary frames: data goes to deliver, close to dropStream, and credit is added to the stream's
// budget, waking its reader. Frames that do not decode and unknown IDs are ignored.
void Client::handleFrame(Tunnel& tunnel, std::string_view message) {
  auto frame = DecodeFrame(message);
  if (!frame) return;
  std::string id(frame->id);
  switch (frame->type) {
    case FrameType::kData:
      return deliver(tunnel, id, std::string(frame->payload));
    case FrameType::kClose:
      return dropStream(id);
    case FrameType::kCredit:
      if (auto stream = findStream(id)) {
        std::lock_guard lock(stream->mu);
        stream->credit += frame->credit;
        stream->cv.notify_all();
      }
      return;
  }
}

// JSON data arrives as text, or as base64 when is_binary is set; data that does not decode is
// dropped.
void Client::handleStreamData(Tunnel& tunnel, const json::Value& data) {
  auto msg = DecodeAs<WsData>(data);
  if (!msg) return;
  if (!msg->is_binary) return deliver(tunnel, msg->id, std::move(msg->data));
  if (auto decoded = Unbase64(msg->data)) deliver(tunnel, msg->id, std::string(AsText(*decoded)));
}

void Client::handleStreamClose(const json::Value& data) {
  auto msg = DecodeAs<WsClose>(data);
  if (!msg) return;
  dropStream(msg->id);
}

// Removes a stream from the map and closes it. With only given, this happens only while the entry
// still holds that connection, so a finished thread cannot close a newer stream under the same ID.
// Close runs after streams_mu_ is released.
void Client::dropStream(const std::string& id, const net::Stream* only) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || (only != nullptr && it->second->conn.get() != only)) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  stream->Close();
}

// The map is swapped out under the lock and each stream is closed after it, so no Close runs while
// streams_mu_ is held.
void Client::closeAllStreams() {
  std::map<std::string, std::shared_ptr<Stream>> old;
  {
    std::lock_guard lock(streams_mu_);
    old.swap(streams_);
  }
  for (auto& [id, stream] : old) stream->Close();
}

}  // namespace fwk::relay
