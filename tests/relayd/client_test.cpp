// The host's relay client against relays scripted by the test: registration
// answers of every kind, and a tunnel whose messages the test writes itself.
#include "relay/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "base/encoding.h"
#include "crypto/random.h"
#include "helpers.h"
#include "net/listener.h"

namespace fwk::relay {
namespace {

using namespace std::chrono_literals;
using relayd::testing::Backend;

// The table traces the delays: they double 2s, 4s, 8s, 16s and 32s, then stay capped at 1m0s. A
// tunnel that lived 5s, 59s or exactly 60s does not reset the doubling, while one that lived 61s
// brings the next wait back to 2s. For example, 61s gives 2s, then 59s gives 4s, then 60s gives
// 8s.
TEST(Backoff, DoublesToAMinuteAndResetsAfterALongTunnel) {
  struct Step {
    std::optional<Clock::duration> lived;
    std::string wait;
  };
  std::vector<Step> steps = {
      {std::nullopt, "2s"},  {std::nullopt, "4s"},  {5s, "8s"},
      {std::nullopt, "16s"}, {std::nullopt, "32s"}, {std::nullopt, "1m0s"},
      {59s, "1m0s"},         {61s, "2s"},           {59s, "4s"},
      {60s, "8s"},           {61s, "2s"},           {61s, "2s"},
  };
  Backoff backoff;
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(FormatDelay(backoff.Next(steps[i].lived)), steps[i].wait) << i;
}

// A relay's registration calls, answering as the test says.
struct FakeRegistrar {
  // The relay's own key pair; its public half goes out as proxyPublicKey, and its private half is
  // used to check the host's proof.
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  int init_status = 200, verify_status = 200;
  std::string init_raw, verify_raw;  // instead of the JSON answer
  // The hooks change one field of the JSON answer before it is sent, so each case can break
  // exactly one thing.
  std::function<void(json::Value&)> edit_init = [](json::Value&) {};
  std::function<void(json::Value&)> edit_verify = [](json::Value&) {};
  // Records what the host sent, so the test can inspect it after registration.
  std::string key_text, nonce, verify_body;
  bool proof_ok = false;
  std::unique_ptr<net::Server> server;
  std::string address;

  FakeRegistrar() {
    net::Router r;
    r.Handle("POST", "/api/register/init", [this](net::Request& req, net::ResponseWriter& w) {
      auto body = json::Decode<InitRequest>(req.body);
      // A body that does not decode leaves the key text empty, which later makes the proof check
      // fail.
      key_text = body ? body->public_key : "";
      // A fresh random nonce on each init, which the host must bind into its proof.
      nonce = Hex(crypto::RandomBytes(16));
      json::Value answer = {{"fingerprint", proto::Fingerprint(key_text)},
                            {"nonce", nonce},
                            {"proxyPublicKey", Hex(keys.public_key)},
                            {"protocolVersion", 2}};
      edit_init(answer);
      // A non-empty raw body replaces the JSON answer entirely.
      w.Send(init_status, init_raw.empty() ? answer.dump() : init_raw, "application/json");
    });
    r.Handle("POST", "/api/register/verify", [this](net::Request& req, net::ResponseWriter& w) {
      verify_body = req.body;
      auto body = json::Decode<VerifyRequest>(req.body).value_or(VerifyRequest{});
      // The relay derives the shared secret from its private key and the host's machine key; an
      // unparseable key falls back to a default PublicKey.
      auto secret = crypto::X25519(keys.private_key, proto::ParseMachineKey(key_text).value_or(crypto::PublicKey{}));
      // proof_ok is true only when the host's proof matches registrationProof over the secret, the
      // fingerprint, the key text, the nonce and the relay key in hex.
      proof_ok = secret &&
                 body.proof == registrationProof(*secret, proto::Fingerprint(key_text), key_text, nonce, Hex(keys.public_key));
      // The URLs are built from the fingerprint the host sent, so by default they agree with it.
      std::string host = body.fingerprint + ".relay.test";
      json::Value answer = {{"fingerprint", body.fingerprint},
                            {"tunnelUrl", "wss://" + host + "/tunnel?token=t0k3n"},
                            {"publicUrl", "https://" + host + "/"}};
      edit_verify(answer);
      w.Send(verify_status, verify_raw.empty() ? answer.dump() : verify_raw, "application/json");
    });
    server = std::make_unique<net::Server>(std::move(r));
    // Port 0 takes a free port; clients reach it through a resolve override for relay.test.
    address = server->ListenTcp("127.0.0.1:0").value();
  }
};

TEST(Register, ProvesTheKeyAndChecksWhatTheRelaySays) {
  auto host = crypto::GenerateKeyPair();
  const std::string fp = proto::Fingerprint(proto::MachineKeyText(host.public_key));
  // A fingerprint of the right length, 32 hex characters, that matches no real key.
  const std::string other = "00000000000000000000000000000000";
  struct Case {
    std::string name;
    std::function<void(FakeRegistrar&)> script;
    std::string error;  // empty: registration succeeds
  } cases[] = {
      {"accepted", [](FakeRegistrar&) {}, ""},
      {"init fingerprint", [&](FakeRegistrar& f) { f.edit_init = [&](json::Value& a) { a["fingerprint"] = other; }; },
       "relay fingerprint mismatch: local=" + fp + " relay=" + other},
      {"protocol v1", [](FakeRegistrar& f) { f.edit_init = [](json::Value& a) { a["protocolVersion"] = 1; }; },
       "relay speaks registration protocol v1, need v2"},
      {"protocol v3", [](FakeRegistrar& f) { f.edit_init = [](json::Value& a) { a["protocolVersion"] = 3; }; },
       "relay speaks registration protocol v3, need v2"},
      {"proxy key not hex", [](FakeRegistrar& f) { f.edit_init = [](json::Value& a) { a["proxyPublicKey"] = "zz"; }; },
       "relay public key: "},
      {"proxy key short", [](FakeRegistrar& f) { f.edit_init = [](json::Value& a) { a["proxyPublicKey"] = "abcd"; }; },
       "relay public key: want 32 bytes, got 2"},
      {"proxy key of low order",
       [](FakeRegistrar& f) { f.edit_init = [](json::Value& a) { a["proxyPublicKey"] = std::string(64, '0'); }; },
       std::string(crypto::kWeakPublicKey.text)},
      {"init refused",
       [](FakeRegistrar& f) {
         f.init_status = 500;
         // The expected error has x's right after "HTTP 500: ", so the leading whitespace of the
         // body must be dropped.
         f.init_raw = "  \n" + std::string(600, 'x');
       },
       "register init: /api/register/init: HTTP 500: " + std::string(509, 'x')},
      {"init not JSON", [](FakeRegistrar& f) { f.init_raw = "<html>"; }, "register init: json: "},
      {"init answer too big", [](FakeRegistrar& f) { f.init_raw = R"({"pad":")" + std::string(70000, 'p') + "\"}"; },
       "register init: json: "},
      {"verify refused",
       [](FakeRegistrar& f) {
         f.verify_status = 403;
         f.verify_raw = "registration refused\n";
       },
       "register verify: /api/register/verify: HTTP 403: registration refused"},
      {"verify fingerprint",
       [&](FakeRegistrar& f) { f.edit_verify = [&](json::Value& a) { a["fingerprint"] = other; }; },
       "relay verify fingerprint mismatch: local=" + fp + " relay=" + other},
      {"public URL with port",
       [&](FakeRegistrar& f) {
         f.edit_verify = [&](json::Value& a) { a["publicUrl"] = "https://" + fp + ".relay.test:443/"; };
       },
       "relay public URL \"https://" + fp + ".relay.test:443/\" is not https://" + fp + ".relay.test"},
      {"tunnel on another host",
       [&](FakeRegistrar& f) { f.edit_verify = [&](json::Value& a) { a["tunnelUrl"] = "wss://evil.test/t"; }; },
       "relay tunnel URL \"wss://evil.test/t\" is not wss://" + fp + ".relay.test"},
  };
  for (const auto& c : cases) {
    // A fresh fake relay for each case, so one case's script does not carry into the next.
    FakeRegistrar relay;
    c.script(relay);
    // The relay URL names relay.test, which the resolve option maps to the fake's local address.
    auto client =
        Client::New("http://relay.test/", "127.0.0.1:1", host.private_key, {.resolve = {{"relay.test", relay.address}}})
            .value();
    auto got = client->registerHost(Context::Background().WithTimeout(20s));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, "wss://" + fp + ".relay.test/tunnel?token=t0k3n");
      EXPECT_TRUE(relay.proof_ok) << c.name;
      EXPECT_EQ(relay.key_text, proto::MachineKeyText(host.public_key));
      // The verify body must start with the fingerprint field, followed by the proof field.
      EXPECT_TRUE(relay.verify_body.starts_with(R"({"fingerprint":")" + fp + R"(","proof":")")) << relay.verify_body;
      // The relay answered with a trailing slash, and PublicURL comes back without it.
      EXPECT_EQ(client->PublicURL(), "https://" + fp + ".relay.test");
    } else {
      ASSERT_FALSE(got) << c.name;
      // A prefix match lets cases whose errors continue with parser detail, such as the json ones,
      // share one expected text.
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
    }
  }
}

// The relay's end of a tunnel, written by the test.
class FakeTunnel {
 public:
  FakeTunnel() {
    net::Router r;
    // Upgrades the host's request, stores the socket under the mutex and wakes Connected.
    r.Handle("GET", "/tunnel", [this](net::Request& req, net::ResponseWriter& w) {
      auto ws = net::WebSocket::Accept(req, w);
      if (!ws) return;
      std::lock_guard lock(mu_);
      ws_.emplace(std::move(*ws));
      cv_.notify_all();
    });
    server_ = std::make_unique<net::Server>(std::move(r));
    url = "ws://" + server_->ListenTcp("127.0.0.1:0").value() + "/tunnel";
  }

  net::WebSocket& Connected() {
    std::unique_lock lock(mu_);
    // Waits at most 20s for the host to dial in; it throws instead of returning a dangling
    // reference.
    cv_.wait_for(lock, 20s, [&] { return ws_.has_value(); });
    if (!ws_) throw std::runtime_error("the host never connected");
    return *ws_;
  }
  void Send(const std::string& frame) { ASSERT_TRUE(Connected().Write(ctx_, frame, true)); }
  template <class T>
  void Send(std::string_view type, const T& record) {
    Send(EncodeMessage(type, record));
  }
  // The next message other than a ping.
  std::optional<TunnelMessage> Next() {
    for (;;) {
      auto frame = Connected().Read(ctx_.WithTimeout(20s));
      if (!frame) return std::nullopt;
      auto msg = DecodeMessage(frame->data);
      if (!msg) return std::nullopt;
      if (msg->type != kPing) return std::move(*msg);
    }
  }
  void Close() { Connected().Close(ctx_.WithTimeout(2s)); }

  std::string url;

 private:
  Context ctx_ = Context::Background();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<net::WebSocket> ws_;
  std::unique_ptr<net::Server> server_;
};

// Runs runTunnel on its own thread against the fake relay and keeps its result in done.
struct RunningTunnel {
  std::unique_ptr<Client> client;
  FakeTunnel relay;
  Context ctx = Context::Background().WithCancel();
  std::future<Status> done;
  explicit RunningTunnel(const std::string& target) {
    client = Client::New("https://relay.test", target, crypto::GenerateKeyPair().private_key).value();
    done = std::async(std::launch::async, [this] { return client->runTunnel(ctx, relay.url); });
  }
  // The destructor body runs before any member is destroyed, so cancelling and waiting here stops
  // runTunnel while client and relay still exist.
  ~RunningTunnel() {
    ctx.Cancel();
    if (done.valid()) done.wait();
  }
};

TEST(Tunnel, ForwardsPlainRequestsAndDropsWhatItCannotRead) {
  Backend backend;
  RunningTunnel t(backend.address);
  std::string bytes = relayd::testing::Pattern(100000);
  std::string latin1 = "caf\xe9";

  // Noise first: none of it gets an answer, and the tunnel stays up.
  t.relay.Send("not json at all");
  t.relay.Send(R"({"type":"mystery","data":{}})");
  t.relay.Send(R"({"type":"request","data":"not an object"})");
  t.relay.Send(R"({"type":"request"})");
  t.relay.Send(EncodeMessage(kWsData, WsData{"nobody", Base64(AsBytes("x")), true}));
  t.relay.Send(EncodeMessage(kWsClose, WsClose{"nobody", 1000, ""}));
  t.relay.Send(R"({"type":"pong"})");

  struct Case {
    TunnelRequest req;
    int status;
    std::string body;
    bool binary;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {{"1", "GET", "/hello", {}, std::nullopt, false}, 200, "hello from the backend\n", false, {}},
      {{"2",
        "POST",
        "https://x.relay.test/echo?x=1&y=%2F",
        {{"Host", "evil.test"}, {"X-Custom", "kept"}},
        Base64(AsBytes(bytes)),
        true},
       200,
       bytes,
       true,
       {{"X-Target", "/echo?x=1&y=%2F"}, {"X-Host", backend.address}, {"X-Custom", "kept"}, {"X-Method", "POST"}}},
      {{"3", "PUT", "/echo", {{"X-Want-Type", "application/problem+json"}}, "{\"a\":1}", false},
       200,
       "{\"a\":1}",
       false,
       {}},
      {{"4", "PUT", "/echo", {{"X-Want-Type", "text/plain"}}, Base64(AsBytes(latin1)), true}, 200, latin1, true, {}},
      {{"5", "", "/bytes?n=0", {}, std::nullopt, false}, 200, "", false, {}},
      {{"6", "GET", "/bytes?n=3000&type=image/png", {}, std::nullopt, false},
       200,
       relayd::testing::Pattern(3000, 7),
       true,
       {}},
      {{"7", "POST", "/echo", {}, "%%% not base64", true}, 502, "Bad Gateway", false, {{"Content-Type", "text/plain"}}},
      {{"8", "BAD METHOD", "/echo", {}, std::nullopt, false}, 502, "Bad Gateway", false, {}},
      {{"9", "GET", "/missing", {}, std::nullopt, false}, 404, "404 page not found\n", false, {}},
  };
  // All requests go out before any answer is read; answers may come back in any order, so they are
  // collected by ID.
  for (const auto& c : cases) t.relay.Send(kRequest, c.req);
  std::map<std::string, TunnelResponse> got;
  while (got.size() < std::size(cases)) {
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->type, "response");
    auto resp = DecodeData<TunnelResponse>(*msg).value();
    ASSERT_TRUE(resp.body.has_value()) << "the host always sends a body";
    got[resp.id] = resp;
  }
  for (const auto& c : cases) {
    const auto& r = got.at(c.req.id);
    EXPECT_EQ(r.status, c.status) << c.req.id;
    EXPECT_EQ(r.is_binary, c.binary) << c.req.id;
    // Case 9 is the 404; its body text comes from the backend's router, so only status and binary
    // flag are checked.
    if (c.status == 404) continue;  // the router's own text
    EXPECT_EQ(DecodeBody(r.body, r.is_binary).value(), c.body) << c.req.id;
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r.headers.at(k), v) << c.req.id << " " << k;
  }
}

// A coordination server that records the raw request of an upgrade, answers
// 101 and a greeting, then echoes.
struct RawBackend {
  // The listener is bound at construction, so its address is known before Start.
  net::Listener listener = net::Listener::Tcp("127.0.0.1:0").value();
  std::string head, body;
  std::promise<void> ended;
  std::thread thread;
  bool close_first = false;

  void Start() {
    thread = std::thread([this] {
      Context ctx = Context::Background().WithTimeout(30s);
      auto conn = listener.Accept(ctx);
      if (!conn) return;
      auto s = net::SocketStream(conn->first);
      std::string buf;
      uint8_t chunk[4096];
      // Reads until the blank line that ends the request head.
      while (buf.find("\r\n\r\n") == std::string::npos) {
        auto n = s->ReadSome(ctx, chunk);
        if (!n || *n == 0) return;
        buf.append(reinterpret_cast<char*>(chunk), *n);
      }
      size_t end = buf.find("\r\n\r\n") + 4;
      head = buf.substr(0, end);
      body = buf.substr(end);
      // Waits for a 5-byte body only when the head carries that exact lower-case header, which is
      // what the stream test sends.
      while (head.find("content-length: 5") != std::string::npos && body.size() < 5) {
        auto n = s->ReadSome(ctx, chunk);
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<char*>(chunk), *n);
      }
      // The 101 answer and the greeting go out in one write, so the host must forward bytes that
      // follow the head.
      s->Write(ctx, std::string_view(
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nwelcome"));
      // With close_first set, the server ends the stream right after the greeting, so the test can
      // check what the host does when the server hangs up.
      if (close_first) {
        s->Close();
        ended.set_value();
        return;
      }
      // Echoes until the host closes its side, then signals ended.
      for (;;) {
        auto n = s->ReadSome(ctx, chunk);
        if (!n || *n == 0) break;
        if (!s->Write(ctx, ByteView(chunk, *n))) break;
      }
      ended.set_value();
    });
  }
  ~RawBackend() {
    if (thread.joinable()) thread.join();
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(c));
  return s;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches: Count("aaa", "aa") is 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Tunnel, OpensStreamsToTheCoordinationServer) {
  RawBackend backend;
  backend.Start();
  RunningTunnel t(backend.listener.Address());
  // Opens a stream with an absolute URL, a forged Host and a 5-byte body given as a content-length
  // header.
  t.relay.Send(
      kWsOpen,
      TunnelRequest{"s1",
                    "",
                    "https://x.relay.test/up?q=1",
                    {{"Host", "evil.test"}, {"content-length", "5"}, {"Upgrade", "x"}, {"Connection", "Upgrade"}},
                    "hello",
                    false});
  std::string down;
  // The server's bytes come back as binary ws_data that may be split, so they are gathered until
  // the greeting shows up.
  while (down.find("welcome") == std::string::npos) {
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->type, "ws_data");
    auto d = DecodeData<WsData>(*msg).value();
    EXPECT_EQ(d.id, "s1");
    EXPECT_TRUE(d.is_binary);
    down += AsText(Unbase64(d.data).value());
  }
  EXPECT_TRUE(down.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << down;
  EXPECT_TRUE(backend.head.starts_with("GET /up?q=1 HTTP/1.1\r\n")) << backend.head;
  // Exactly one content-length header, in any case, must reach the server.
  EXPECT_EQ(Count(Lower(backend.head), "content-length"), 1u) << backend.head;
  EXPECT_NE(backend.head.find("content-length: 5\r\n"), std::string::npos);
  EXPECT_NE(backend.head.find("Host: " + backend.listener.Address() + "\r\n"), std::string::npos) << backend.head;
  EXPECT_EQ(backend.head.find("evil.test"), std::string::npos);
  EXPECT_EQ(backend.body, "hello");

  // Both encodings of ws_data reach the server, in order.
  t.relay.Send(kWsData, WsData{"s1", Base64(AsBytes("ping!")), true});
  t.relay.Send(kWsData, WsData{"s1", "text?", false});
  // Bad base64 is dropped without ending the stream; the echo must then be the 5 + 5 bytes of the
  // first two messages.
  t.relay.Send(kWsData, WsData{"s1", "%%%", true});  // dropped
  std::string echoed;
  while (echoed.size() < 10) {
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->type, "ws_data");
    echoed += AsText(Unbase64(DecodeData<WsData>(*msg).value().data).value());
  }
  EXPECT_EQ(echoed, "ping!text?");

  // The relay ends the stream: the server sees the connection close, and the
  // host says the stream is over.
  t.relay.Send(kWsClose, WsClose{"s1", 1000, "bye"});
  EXPECT_EQ(backend.ended.get_future().wait_for(10s), std::future_status::ready);
  auto closed = t.relay.Next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->type, "ws_close");
  auto c = DecodeData<WsClose>(*closed).value();
  EXPECT_EQ(c.id, "s1");
  EXPECT_EQ(c.code, 1000);
  // The reason reported is "closed", not the "bye" the relay sent.
  EXPECT_EQ(c.reason, "closed");

  // Streams that cannot be opened are closed at once with the reason.
  struct Case {
    TunnelRequest req;
    std::string reason;
  } refusals[] = {
      {{"s2", "GET", "/", {}, "%%%", true}, "bad body"},
      {{"s3", "GET", "/", {{"X-Evil", "a\r\nInjected: 1"}}, std::nullopt, false}, "bad request"},
      {{"s4", "GET /x HTTP/1.1\r\n", "/", {}, std::nullopt, false}, "bad request"},
  };
  for (const auto& r : refusals) {
    t.relay.Send(kWsOpen, r.req);
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->type, "ws_close");
    auto rc = DecodeData<WsClose>(*msg).value();
    EXPECT_EQ(rc.id, r.req.id);
    EXPECT_EQ(rc.code, 1011);
    EXPECT_EQ(rc.reason, r.reason);
  }
}

TEST(Tunnel, TheServerEndingAStreamAndTheTunnelEnding) {
  RawBackend first;
  first.close_first = true;
  first.Start();
  RunningTunnel t(first.listener.Address());
  t.relay.Send(kWsOpen, TunnelRequest{"a", "GET", "/", {}, std::nullopt, false});
  // The 101 and the greeting may arrive as ws_data before the close, so those messages are
  // skipped.
  for (;;) {
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    if (msg->type == "ws_data") continue;
    ASSERT_EQ(msg->type, "ws_close");
    EXPECT_EQ(DecodeData<WsClose>(*msg).value().reason, "closed");
    break;
  }
  first.ended.get_future().wait();

  // The relay goes away: runTunnel ends.
  t.relay.Close();
  ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  auto ended = t.done.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Text().starts_with("tunnel read: websocket closed")) << ended.error().Text();
}

TEST(Tunnel, UnreachableServer) {
  // A port that was just free.
  std::string address = net::Listener::Tcp("127.0.0.1:0").value().Address();
  RunningTunnel t(address);
  t.relay.Send(kRequest, TunnelRequest{"r", "GET", "/key", {}, std::nullopt, false});
  t.relay.Send(kWsOpen, TunnelRequest{"s", "GET", "/", {}, std::nullopt, false});
  std::set<std::string> seen;
  // A plain request must get a 502 response and a stream open must get a 1011 close with reason
  // "unreachable", in either order.
  for (int i = 0; i < 2; ++i) {
    auto msg = t.relay.Next();
    ASSERT_TRUE(msg);
    seen.insert(msg->type);
    if (msg->type == "response") {
      auto r = DecodeData<TunnelResponse>(*msg).value();
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.body, "Bad Gateway");
    } else {
      auto c = DecodeData<WsClose>(*msg).value();
      EXPECT_EQ(c.code, 1011);
      EXPECT_EQ(c.reason, "unreachable");
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"response", "ws_close"}));
}

TEST(Tunnel, DialFailure) {
  auto client = Client::New("https://relay.test", "127.0.0.1:1", crypto::GenerateKeyPair().private_key).value();
  // The same freed-port trick gives a relay address that refuses the dial, so runTunnel must fail
  // with a "tunnel dial: " prefix.
  std::string address = net::Listener::Tcp("127.0.0.1:0").value().Address();
  auto s = client->runTunnel(Context::Background().WithTimeout(20s), "ws://" + address + "/t");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("tunnel dial: ")) << s.error().Text();
}

}  // namespace
}  // namespace fwk::relay
