#include "relayd/relay.h"

#include <openssl/crypto.h>

#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/random.h"
#include "relay/protocol.h"
#include "relay/urls.h"
#include "relayd/answer.h"

namespace fwk::relayd {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxApiBody = 4096;
// Anyone may start a registration with a team's public key, so one team
// keeps several at once: a stranger's cannot push out the host's own.
constexpr size_t kMaxInitsPerTeam = 16;
constexpr size_t kChunk = 32 * 1024;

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

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A member's request as it goes down the tunnel; repeated fields are joined.
relay::TunnelRequest Outgoing(const net::Request& req) {
  relay::TunnelRequest out;
  out.method = req.method;
  out.url = req.target;
  for (const auto& [name, value] : req.headers) {
    auto it = std::find_if(out.headers.begin(), out.headers.end(),
                           [&](const auto& kv) { return net::EqualFold(kv.first, name); });
    if (it == out.headers.end())
      out.headers.emplace(name, value);
    else
      it->second += ", " + value;
  }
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
void CopyFields(const auto& fields, net::ResponseWriter& w) {
  for (const auto& [name, value] : fields) {
    if (net::ValidHeaderName(name) && net::ValidHeaderValue(value) && !HopByHop(name)) w.Header().Add(name, value);
  }
}

void Refuse(net::ResponseWriter& w, int status, std::string_view text) {
  w.Send(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

void RefuseFor(net::ResponseWriter& w, const Error& e) {
  if (e.Is(kNoTunnel))
    Refuse(w, 502, kNoTunnel.text);
  else if (e.Is(kBusy))
    Refuse(w, 503, kBusy.text);
  else if (e.Is(kDeadlineExceeded))
    Refuse(w, 504, "the team's host did not answer in time");
  else if (!e.Is(kCanceled))
    Refuse(w, 502, "bad gateway");
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::New(Config config) {
  if (!relay::ValidDnsName(config.domain)) return Fail("relayd: domain " + Quote(config.domain) + " is not valid");
  auto tls = net::TlsServerConfig::Load(config.cert_file, config.key_file);
  if (!tls) return Fail(Wrap("relayd: certificate", tls.error()));
  return std::unique_ptr<Relay>(new Relay(std::move(config), std::move(*tls)));
}

Relay::Relay(Config config, net::TlsServerConfig tls)
    : config_(std::move(config)), keys_(crypto::GenerateKeyPair()), proxy_key_text_(Hex(keys_.public_key)) {
  net::ServerOptions options;
  options.tls = std::move(tls);
  options.max_body_bytes = config_.max_body;
  options.read_header_timeout = config_.header_timeout;
  options.max_connections = config_.max_conns;
  options.idle_timeout = 60s;
  options.name = "relayd";
  server_ = std::make_unique<net::Server>([this](net::Request& req, net::ResponseWriter& w) { Handle(req, w); },
                                          std::move(options));
}

Relay::~Relay() {
  Stop();
  OPENSSL_cleanse(keys_.private_key.data(), keys_.private_key.size());
}

Result<std::string> Relay::Start() { return server_->ListenTcp(config_.listen); }

void Relay::Stop() { server_->Stop(); }

bool Relay::HasTunnel(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  return tunnels_.contains(fingerprint);
}

void Relay::Purge(Clock::time_point now) {
  if (now - last_purge_ < 1s) return;
  last_purge_ = now;
  for (auto it = inits_.begin(); it != inits_.end();) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const PendingInit& p) { return p.expires <= now; });
    init_count_ -= before - list.size();
    it = list.empty() ? inits_.erase(it) : std::next(it);
  }
  std::erase_if(verified_, [&](const auto& kv) { return kv.second.expires <= now; });
}

void Relay::Handle(net::Request& req, net::ResponseWriter& w) {
  std::string host = HostName(req.headers.Get("Host"));
  if (host == config_.domain) return HandleApi(req, w);
  const std::string suffix = "." + config_.domain;
  if (host.size() == 32 + suffix.size() && host.ends_with(suffix)) {
    std::string fingerprint = host.substr(0, 32);
    if (relay::ValidFingerprint(fingerprint)) return HandleTeam(fingerprint, req, w);
  }
  Refuse(w, 404, "no such team");
}

void Relay::HandleApi(net::Request& req, net::ResponseWriter& w) {
  bool init = req.path == "/api/register/init", verify = req.path == "/api/register/verify";
  if (init || verify) {
    if (req.method != "POST") {
      w.Header().Set("Allow", "POST");
      return Refuse(w, 405, "method not allowed");
    }
    if (req.body.size() > kMaxApiBody) return Refuse(w, 413, "request body too large");
    return init ? HandleInit(req, w) : HandleVerify(req, w);
  }
  if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    return Refuse(w, 200, "framewick relay: teams register at /api/register/init");
  }
  Refuse(w, 404, "not found");
}

void Relay::HandleInit(net::Request& req, net::ResponseWriter& w) {
  auto body = json::Decode<relay::InitRequest>(req.body);
  if (!body) return Refuse(w, 400, "invalid request: " + body.error().Text());
  // Only the exact text form, since the fingerprint is taken over the text.
  auto key = mesh::ParseMachineKey(body->public_key);
  if (key && mesh::MachineKeyText(*key) != body->public_key) key = Fail("not in canonical form");
  // A low-order key would give a secret anyone knows.
  if (!key || !crypto::X25519(keys_.private_key, *key)) return Refuse(w, 400, "invalid public key");
  relay::InitAnswer answer;
  answer.fingerprint = mesh::Fingerprint(body->public_key);
  answer.nonce = Hex(crypto::RandomBytes(16));
  answer.proxy_public_key = proxy_key_text_;
  answer.protocol_version = relay::kProtocolVersion;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    Purge(now);
    if (init_count_ >= config_.max_pending) return Refuse(w, 503, "too many registrations in progress");
    auto& list = inits_[answer.fingerprint];
    if (list.size() >= kMaxInitsPerTeam) {
      list.erase(list.begin());
      --init_count_;
    }
    list.push_back({body->public_key, *key, answer.nonce, now + config_.registration_ttl});
    ++init_count_;
  }
  w.Send(200, json::Encode(answer), "application/json");
}

void Relay::HandleVerify(net::Request& req, net::ResponseWriter& w) {
  auto body = json::Decode<relay::VerifyRequest>(req.body);
  if (!body) return Refuse(w, 400, "invalid request: " + body.error().Text());
  const std::string& fingerprint = body->fingerprint;
  if (!relay::ValidFingerprint(fingerprint) || body->proof.size() != 64 || !LowerHex(body->proof)) {
    return Refuse(w, 400, "invalid request: want a fingerprint and a proof");
  }
  std::vector<PendingInit> candidates;
  {
    std::lock_guard lock(mu_);
    Purge(Clock::now());
    if (auto it = inits_.find(fingerprint); it != inits_.end()) candidates = it->second;
  }
  std::optional<std::string> nonce;
  for (const auto& c : candidates) {
    auto secret = crypto::X25519(keys_.private_key, c.key);
    if (!secret) continue;
    std::string expected = relay::registrationProof(*secret, fingerprint, c.key_text, c.nonce, proxy_key_text_);
    OPENSSL_cleanse(secret->data(), secret->size());
    if (CRYPTO_memcmp(expected.data(), body->proof.data(), expected.size()) == 0) {
      nonce = c.nonce;
      break;
    }
  }
  // Nothing changes for a proof that fails: the team's tunnel stays up.
  if (!nonce) return Refuse(w, 403, "registration refused");

  std::string token = Base64URL(crypto::RandomBytes(32));
  {
    std::lock_guard lock(mu_);
    auto it = inits_.find(fingerprint);
    bool consumed = false;
    if (it != inits_.end()) {
      size_t before = it->second.size();
      std::erase_if(it->second, [&](const PendingInit& p) { return p.nonce == *nonce; });
      consumed = it->second.size() < before;
      init_count_ -= before - it->second.size();
      if (it->second.empty()) inits_.erase(it);
    }
    // Each nonce proves one registration.
    if (!consumed) return Refuse(w, 403, "registration refused");
    if (!tunnels_.contains(fingerprint) && !verified_.contains(fingerprint) &&
        tunnels_.size() + verified_.size() >= config_.max_teams) {
      return Refuse(w, 503, "the relay is full");
    }
    verified_[fingerprint] = {token, Clock::now() + config_.registration_ttl};
  }
  std::string host = fingerprint + "." + config_.domain;
  relay::VerifyAnswer answer{fingerprint, "wss://" + host + std::string(kTunnelPath) + "?token=" + token,
                             "https://" + host + "/"};
  w.Send(200, json::Encode(answer), "application/json");
}

void Relay::HandleTunnel(const std::string& fingerprint, net::Request& req, net::ResponseWriter& w) {
  std::string token = req.Query("token");
  {
    std::lock_guard lock(mu_);
    Purge(Clock::now());
    auto it = verified_.find(fingerprint);
    bool valid = it != verified_.end() && !token.empty() && token.size() == it->second.token.size() &&
                 CRYPTO_memcmp(token.data(), it->second.token.data(), token.size()) == 0;
    if (!valid) return Refuse(w, 403, "unknown or expired tunnel token");
    verified_.erase(it);
  }
  auto ws = net::WebSocket::Accept(req, w, config_.max_message);
  if (!ws) return;
  auto tunnel = std::make_shared<Tunnel>(fingerprint, std::move(*ws), config_, req.ctx);
  std::shared_ptr<Tunnel> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(tunnels_[fingerprint], tunnel);
  }
  if (old) old->Close();
  Log("relayd", "tunnel up for " + fingerprint + " from " + req.remote_address);
  tunnel->Serve();
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(fingerprint); it != tunnels_.end() && it->second == tunnel) tunnels_.erase(it);
  }
  Log("relayd", "tunnel down for " + fingerprint);
}

void Relay::HandleTeam(const std::string& fingerprint, net::Request& req, net::ResponseWriter& w) {
  if (req.raw_path == kTunnelPath) return HandleTunnel(fingerprint, req, w);
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(fingerprint); it != tunnels_.end()) tunnel = it->second;
  }
  if (!tunnel) return Refuse(w, 502, kNoTunnel.text);
  if (req.headers.HasToken("Connection", "upgrade") && !req.headers.Get("Upgrade").empty()) {
    HandleUpgrade(*tunnel, req, w);
  } else {
    HandlePlain(*tunnel, req, w);
  }
}

void Relay::HandlePlain(Tunnel& tunnel, net::Request& req, net::ResponseWriter& w) {
  auto resp = tunnel.RoundTrip(req.ctx, Outgoing(req));
  if (!resp) return RefuseFor(w, resp.error());
  auto body = relay::DecodeBody(resp->body, resp->is_binary);
  // No interim or made-up statuses: the member gets one whole answer.
  if (!body || resp->status < 200 || resp->status > 599) return Refuse(w, 502, "bad answer from the team's host");
  CopyFields(resp->headers, w);
  w.Send(resp->status, *body);
}

void Relay::HandleUpgrade(Tunnel& tunnel, net::Request& req, net::ResponseWriter& w) {
  auto opened = tunnel.OpenStream(Outgoing(req));
  if (!opened) return RefuseFor(w, opened.error());
  auto [id, pipe] = std::move(*opened);

  // The coordination server's answer arrives as raw bytes; its head decides
  // what the member gets.
  Context head_ctx = req.ctx.WithTimeout(config_.upgrade_timeout);
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    std::optional<std::string> chunk;
    if (buf.size() <= kMaxAnswerHead) chunk = pipe->Pop(head_ctx);
    if (!chunk) {
      tunnel.CloseStream(id, 1000, "closed");
      if (req.ctx.Done()) return;
      if (head_ctx.Done()) return Refuse(w, 504, "the team's host did not answer in time");
      return Refuse(w, 502, "bad answer from the team's host");
    }
    buf += *chunk;
  }
  auto head = ParseAnswerHead(std::string_view(buf).substr(0, end + 4));
  if (!head) {
    tunnel.CloseStream(id, 1000, "closed");
    return Refuse(w, 502, "bad answer from the team's host");
  }
  std::string rest = buf.substr(end + 4);

  if (head->status != 101) {
    auto body = ReadAnswerBody(*head, std::move(rest), [&] { return pipe->Pop(head_ctx); });
    tunnel.CloseStream(id, 1000, "closed");
    if (!body || head->status < 200 || head->status > 599) return Refuse(w, 502, "bad answer from the team's host");
    CopyFields(head->headers, w);
    w.Send(head->status, *body);
    return;
  }

  CopyFields(head->headers, w);
  std::string protocol = head->headers.Get("Upgrade");
  if (protocol.empty()) protocol = req.headers.Get("Upgrade");
  auto upgraded = w.Upgrade(protocol);
  if (!upgraded) {
    tunnel.CloseStream(id, 1000, "closed");
    return;
  }
  std::shared_ptr<net::Stream> member = std::move(*upgraded);
  pipe->Attach(member);

  // Host to member on a thread of its own, fed by the pipe.
  std::thread down([&, member, pipe = pipe] {
    const Context& ctx = req.ctx;
    bool ok = rest.empty() || member->Write(ctx.WithTimeout(config_.member_write_timeout), rest);
    while (ok) {
      auto chunk = pipe->Pop(ctx);
      if (!chunk) break;
      ok = bool(member->Write(ctx.WithTimeout(config_.member_write_timeout), *chunk));
    }
    member->Close();
  });
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    auto n = member->ReadSome(req.ctx, chunk);
    if (!n || *n == 0) break;
    if (!tunnel.SendData(id, ByteView(chunk.data(), *n))) break;
  }
  if (pipe->Aborted())
    tunnel.CloseStream(id, 1011, "member too slow");
  else
    tunnel.CloseStream(id, 1000, "closed");
  pipe->Abort();
  down.join();
}

}  // namespace fwk::relayd
