// The host's relay client registered with a relay, and members reaching a
// loopback backend through https://<fingerprint>.relay.test/: the real
// fwk-relayd program, restarted under the host; and a relay that records
// everything it carries.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/encoding.h"
#include "crypto/noise.h"
#include "helpers.h"
#include "relay/frame.h"

namespace fwk::relayd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs the real fwk-relayd as a child process, with a host and a member reaching the backend
// through it. It checks plain requests, an upgraded stream and a websocket, then a relay restart
// on the same address.
TEST(RelayEndToEnd, TheRealRelayCarriesATeamAndOutlivesARestart) {
  ASSERT_EQ(Certs::Get().error, "");
  support::TempDir dir;
  // Held in a unique_ptr so it can be replaced by the restarted process further down.
  auto relayd = std::make_unique<RelayProcess>(dir.File("relayd.log"));
  std::string address = relayd->Address();
  // An empty address means the process never printed its listening line; its output explains why.
  ASSERT_NE(address, "") << relayd->process().Output();
  Backend backend;
  Host host(address, backend.address);
  net::Client member(MemberOptions(address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL())) << relayd->process().Output();
  const std::string team = host.PublicURL();
  // The team's URL is the host key's fingerprint as a subdomain of the relay domain.
  EXPECT_EQ(team, "https://" + host.Fingerprint() + ".relay.test");

  // Plain requests, small and large, text and bytes, both ways.
  std::string upload = Pattern(900 * 1000, 5);
  const std::string json_text = R"({"json":"caf\u00e9 ☕"})";
  struct Case {
    net::ClientRequest req;
    std::string want_type;  // asks the backend for this Content-Type
    std::string body;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {{.url = team + "/hello"}, "", "hello from the backend\n", {}},
      {{.method = "POST", .url = team + "/echo?a=1&b=%2F", .body = upload},
       "",
       upload,
       {{"X-Method", "POST"}, {"X-Target", "/echo?a=1&b=%2F"}, {"X-Host", backend.address}, {"X-Custom", "through"}}},
      {{.method = "PUT", .url = team + "/echo", .body = json_text},
       "application/json",
       json_text,
       {{"Content-Type", "application/json"}}},
      {{.url = team + "/bytes?n=16000000"}, "", Pattern(16000000, 7), {{"Content-Type", "application/octet-stream"}}},
  };
  for (auto& c : cases) {
    std::string url = c.req.url;
    // Only cases with a wanted type ask for one, and /echo then answers with that Content-Type.
    if (!c.want_type.empty()) c.req.headers.Set("X-Want-Type", c.want_type);
    // /echo copies X-Custom back, so this shows a custom header crossing the relay in both
    // directions.
    c.req.headers.Set("X-Custom", "through");
    // `c.req` is moved here, which is why its URL was copied first for the failure messages.
    auto r = member.Do(Context::Background().WithTimeout(60s), std::move(c.req));
    ASSERT_TRUE(r) << url << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << url;
    // Sizes are compared first so a failure shows two lengths rather than a diff of megabytes.
    EXPECT_EQ(r->body.size(), c.body.size()) << url;
    EXPECT_TRUE(r->body == c.body) << url;
    // Only the listed headers are checked; in the echo case X-Host shows the backend received its
    // own address as Host.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r->headers.Get(k), v) << url << " " << k;
  }

  // An upgraded stream, with megabytes each way.
  auto up = member.Upgrade(Context::Background().WithTimeout(20s), {.url = team + "/upgrade"}, "fwk-echo");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  EXPECT_EQ(up->response.headers.Get("X-Upgraded-By"), "backend");
  // 4 << 20 is 4 MiB, written and read back at the same time by Exchange.
  std::string bytes = Pattern(4 << 20, 9);
  EXPECT_TRUE(Exchange(*up->stream, bytes, bytes.size()) == bytes);
  up->stream->Close();

  // A websocket through the relay.
  auto ws = net::WebSocket::Dial(Context::Background().WithTimeout(20s), member,
                                 "wss://" + host.Fingerprint() + ".relay.test/ws");
  ASSERT_TRUE(ws) << ws.error().Text();
  // A text message, a 1 MiB binary message and an empty binary message, each of which must return
  // with the same text flag.
  for (const auto& [data, text] :
       std::vector<std::pair<std::string, bool>>{{"hello", true}, {Pattern(1 << 20, 2), false}, {"", false}}) {
    ASSERT_TRUE(ws->Write(Context::Background().WithTimeout(20s), data, text));
    auto back = ws->Read(Context::Background().WithTimeout(20s));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(back->data == data);
    EXPECT_EQ(back->text, text);
  }
  ws->Close(Context::Background().WithTimeout(2s));

  // The relay restarts on the same address; the host registers again.
  EXPECT_EQ(relayd->process().Stop(SIGTERM), 0) << relayd->process().Output();
  auto gone = member.Do(Context::Background().WithTimeout(5s), {.url = team + "/hello"});
  // While the relay is down, the request must either fail or come back with something other than
  // 200.
  EXPECT_FALSE(gone && gone->status == 200);
  // The new process binds the old address, so the host can reconnect without being told anything.
  relayd = std::make_unique<RelayProcess>(dir.File("relayd2.log"), address);
  ASSERT_EQ(relayd->Address(), address) << relayd->process().Output();
  // Reachability here relies on the host registering again by itself, given up to 40s.
  EXPECT_TRUE(WaitReachable(member, team, 40s)) << relayd->process().Output();
  host.Stop();
  EXPECT_EQ(relayd->process().Stop(SIGTERM), 0);
}

// A coordination server that speaks Noise on an upgraded connection, as the
// real one does for its control channel.
struct NoiseBackend {
  // The responder's static key pair; the member is given its public half as the Noise remote
  // static key.
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  std::unique_ptr<net::Server> server;
  std::string address;
  // Plaintext of the one sealed message. It is written on the server's handler thread and read
  // only after the exchange has ended.
  std::string heard;

  NoiseBackend() {
    net::Router r;
    r.Handle("GET", "/hello", [](net::Request&, net::ResponseWriter& w) { w.Send(200, "hello"); });
    // Runs a Noise responder over the upgraded stream: it reads the first handshake message and
    // answers it, then splits into transport keys. Next it decrypts one message and replies with
    // "got " plus that plaintext. Any failure along the way just ends the handler.
    r.Handle("POST", "/noise", [this](net::Request& req, net::ResponseWriter& w) {
      auto s = w.Upgrade("fwk-noise");
      if (!s) return;
      auto hs = crypto::NoiseHandshake::Start({.role = crypto::NoiseRole::kResponder, .local_static = keys}).value();
      crypto::FrameDecoder frames;
      auto first = ReadFrame(**s, frames);
      if (!first || !hs.ReadMessage(*first)) return;
      (*s)->Write(req.ctx, AsText(crypto::EncodeFrame(hs.WriteMessage().value()).value()));
      auto transport = hs.Split().value();
      auto sealed = ReadFrame(**s, frames);
      if (!sealed) return;
      heard = std::string(AsText(transport.Decrypt(*sealed).value()));
      auto reply = transport.Encrypt(AsBytes("got " + heard)).value();
      (*s)->Write(req.ctx, AsText(crypto::EncodeFrame(reply).value()));
      // Holding the stream open means the close is started by the member and travels down the
      // tunnel.
      ReadFrame(**s, frames);  // until the member hangs up
    });
    server = std::make_unique<net::Server>(std::move(r));
    address = server->ListenTcp("127.0.0.1:0").value();
  }

  // The decoder yields either an error (nullopt here), a complete frame, or nothing yet, in which
  // case more bytes are read. When `raw` is given, it gets every byte exactly as read.
  static std::optional<Bytes> ReadFrame(net::Stream& s, crypto::FrameDecoder& frames, std::string* raw = nullptr) {
    uint8_t buf[4096];
    for (;;) {
      auto next = frames.Next();
      if (!next) return std::nullopt;
      if (*next) return std::move(**next);
      auto n = s.ReadSome(Context::Background().WithTimeout(20s), buf);
      // An end of stream or a read error before a complete frame yields nullopt.
      if (!n || *n == 0) return std::nullopt;
      if (raw) raw->append(reinterpret_cast<char*>(buf), *n);
      frames.Feed(ByteView(buf, *n));
    }
  }
};

// A tunnel message as the relay's tap saw it: its type, and the stream bytes
// it carries, in either framing.
std::pair<std::string, std::string> Carried(std::string_view message) {
  // JSON messages begin with "{". Only ws_data carries stream bytes, and binary ones are base64
  // inside the JSON.
  if (message.starts_with("{")) {
    auto msg = relay::DecodeMessage(message).value();
    if (msg.type != "ws_data") return {msg.type, ""};
    auto d = relay::DecodeData<relay::WsData>(msg).value();
    return {msg.type, d.is_binary ? std::string(AsText(Unbase64(d.data).value())) : d.data};
  }
  auto f = relay::DecodeFrame(message).value();
  // Binary frame types are turned into names by their numeric value, using the same names the type
  // check at the end expects.
  static const char* names[] = {"", "data", "close", "credit"};
  return {names[int(f.type)], f.type == relay::FrameType::kData ? std::string(f.payload) : ""};
}

// The parameter is whether the host offers binary framing.
class RecordingRelay : public ::testing::TestWithParam<bool> {};

TEST_P(RecordingRelay, SeesOnlyWhatTheUpgradeCarries) {
  const bool binary = GetParam();
  struct Frame {
    bool to_host;
    std::string text;
  };
  std::mutex mu;
  std::vector<Frame> recorded;
  Config config = TestConfig();
  // The tap sees every tunnel message with its direction. It appends under `mu` because the test
  // reads `recorded` while the relay is still running.
  config.tap = [&](const std::string&, bool to_host, std::string_view frame) {
    std::lock_guard lock(mu);
    recorded.push_back({to_host, std::string(frame)});
  };
  LocalRelay local(config);
  NoiseBackend backend;
  Host host(local.address, backend.address, binary);
  net::Client member(MemberOptions(local.address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL()));

  // This text must never appear in anything the relay carried, whether as a raw message or as a
  // decoded payload.
  const std::string secret = "pre-auth key fwk-preauth-5f3a9c and node key 77aa";
  auto up = member.Upgrade(Context::Background().WithTimeout(20s),
                           {.method = "POST", .url = host.PublicURL() + "/noise"}, "fwk-noise");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  auto& s = *up->stream;
  std::string sent, received;
  auto hs = crypto::NoiseHandshake::Start({.role = crypto::NoiseRole::kInitiator,
                                           .local_static = crypto::GenerateKeyPair(),
                                           .remote_static = backend.keys.public_key})
                .value();
  // Each frame is also appended to `sent`, so the upstream bytes the relay carried can be compared
  // exactly.
  auto send = [&](ByteView message) {
    std::string frame(AsText(crypto::EncodeFrame(message).value()));
    sent += frame;
    ASSERT_TRUE(s.Write(Context::Background().WithTimeout(20s), frame));
  };
  send(hs.WriteMessage().value());
  crypto::FrameDecoder frames;
  // `received` collects the raw downstream bytes that follow the 101 response head.
  auto second = NoiseBackend::ReadFrame(s, frames, &received);
  ASSERT_TRUE(second);
  ASSERT_TRUE(hs.ReadMessage(*second));
  auto transport = hs.Split().value();
  send(transport.Encrypt(AsBytes(secret)).value());
  auto reply = NoiseBackend::ReadFrame(s, frames, &received);
  ASSERT_TRUE(reply);
  EXPECT_EQ(AsText(transport.Decrypt(*reply).value()), "got " + secret);
  s.Close();
  // Let the close travel down the tunnel.
  support::Eventually(
      [&] {
        std::lock_guard lock(mu);
        // ends_with("close") matches both "close" in the binary framing and "ws_close" in the JSON
        // framing.
        return std::any_of(recorded.begin(), recorded.end(),
                           [](const Frame& f) { return f.to_host && Carried(f.text).first.ends_with("close"); });
      },
      30s);
  host.Stop();
  // The backend decrypted the secret, so the tunnel delivered the ciphertext intact.
  EXPECT_EQ(backend.heard, secret);

  // What the relay saw: the upgrade request, then the bytes of each way,
  // exactly as they left one end, and nothing readable inside them.
  std::lock_guard lock(mu);
  std::string up_bytes, down_bytes;
  std::set<std::string> types;
  for (const auto& f : recorded) {
    EXPECT_EQ(f.text.find(secret), std::string::npos);
    auto [type, bytes] = Carried(f.text);
    types.insert(type);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    (f.to_host ? up_bytes : down_bytes) += bytes;
  }
  // Upstream, the relay carried exactly the member's frames, in order.
  EXPECT_TRUE(up_bytes == sent);
  size_t head_end = down_bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(down_bytes.starts_with("HTTP/1.1 101 "));
  // Downstream, the carried bytes are the 101 response head followed by exactly the frames the
  // member read.
  EXPECT_TRUE(down_bytes.substr(head_end + 4) == received);
  // Control types are allowed in either framing, but data and close types only from the framing
  // under test.
  for (const auto& t : types) {
    EXPECT_TRUE(t == "request" || t == "response" || t == "ws_open" || t == "ping" || t == "pong" ||
                (binary ? (t == "data" || t == "close" || t == "credit") : (t == "ws_data" || t == "ws_close")))
        << t;
  }
}

// Instantiates the test twice, named Binary and Json after the framing.
INSTANTIATE_TEST_SUITE_P(Framings, RecordingRelay, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Binary" : "Json"; });

}  // namespace
}  // namespace fwk::relayd
