// The relay service in this process, over TLS, against hosts and members
// that do what the test says, including the wrong things.
#include <gtest/gtest.h>

#include <future>

#include "base/encoding.h"
#include "crypto/random.h"
#include "helpers.h"
#include "relayd/relay.h"

namespace fwk::relayd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A host that registers by hand and writes its own tunnel messages.
struct ManualHost {
  // Each ManualHost has its own fresh key pair, so a second instance acts as a stranger with a
  // different fingerprint.
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  std::string key_text = proto::MachineKeyText(keys.public_key);
  std::string fp = proto::Fingerprint(key_text);
  // MemberOptions routes requests to the local relay's address for the relay.test names.
  net::Client http;
  Context ctx = Context::Background();

  explicit ManualHost(const std::string& relay_address) : http(MemberOptions(relay_address)) {}

  net::ClientResponse Post(const std::string& path, const std::string& body) {
    auto r = http.Do(ctx.WithTimeout(20s), {.method = "POST", .url = "https://relay.test" + path, .body = body});
    return r ? std::move(*r) : net::ClientResponse{};
  }
  // An empty argument registers this host's own key. Passing another key text lets a stranger
  // start a registration for someone else. An undecodable answer comes back as an empty
  // InitAnswer.
  relay::InitAnswer Init(const std::string& key = "") {
    auto r = Post("/api/register/init", json::Encode(relay::InitRequest{key.empty() ? key_text : key}));
    return json::Decode<relay::InitAnswer>(r.body).value_or(relay::InitAnswer{});
  }
  // The relay's proxy key arrives as bare hex, so "mkey:" is prepended before parsing. The proof
  // always binds `with`'s own public key text, even when init was started for a different key.
  std::string Proof(const relay::InitAnswer& init, const crypto::KeyPair& with) {
    auto proxy = proto::ParseMachineKey("mkey:" + init.proxy_public_key).value();
    auto secret = crypto::X25519(with.private_key, proxy).value();
    return relay::registrationProof(secret, init.fingerprint, proto::MachineKeyText(with.public_key), init.nonce,
                                    init.proxy_public_key);
  }
  net::ClientResponse Verify(const std::string& fingerprint, const std::string& proof) {
    return Post("/api/register/verify", json::Encode(relay::VerifyRequest{fingerprint, proof}));
  }
  // A valid registration; the tunnel URL.
  std::string Register() {
    auto init = Init();
    auto r = Verify(fp, Proof(init, keys));
    return json::Decode<relay::VerifyAnswer>(r.body).value_or(relay::VerifyAnswer{}).tunnel_url;
  }
  Result<net::WebSocket> Connect(const std::string& tunnel_url) {
    return net::WebSocket::Dial(ctx.WithTimeout(20s), http, tunnel_url);
  }
};

// Answers every request on a tunnel with `name`, until the tunnel ends.
struct Answerer {
  // Owned here and closed by the destructor, which is what ends the reader thread.
  net::WebSocket ws;
  std::string name;
  std::promise<void> ended;
  std::thread thread;
  Answerer(net::WebSocket w, std::string n) : ws(std::move(w)), name(std::move(n)) {
    // Reads until a read fails, either from the 60s timeout or because the tunnel closed. Every
    // request, whatever its path, gets status 200 with `name` as body.
    thread = std::thread([this] {
      for (;;) {
        auto frame = ws.Read(Context::Background().WithTimeout(60s));
        if (!frame) break;
        auto msg = relay::DecodeMessage(frame->data);
        // Pings, undecodable frames and other message types are skipped, not answered.
        if (!msg || msg->type != "request") continue;
        auto req = relay::DecodeData<relay::TunnelRequest>(*msg).value();
        ws.Write(Context::Background(),
                 relay::EncodeMessage("response", relay::TunnelResponse{req.id, 200, {}, name, false}), true);
      }
      ended.set_value();
    });
  }
  // Closing first makes the pending Read fail. Otherwise join would wait for the 60s read timeout.
  ~Answerer() {
    ws.Close(Context::Background().WithTimeout(1s));
    thread.join();
  }
};

// Status 0 means no response arrived. The returned text is either the body or the transport error.
std::string Get(net::Client& member, const std::string& url, int* status = nullptr) {
  auto r = member.Do(Context::Background().WithTimeout(20s), {.url = url});
  if (status) *status = r ? r->status : 0;
  return r ? r->body : "error: " + r.error().Text();
}

TEST(Relayd, RegistrationRefusedUnlessProvenAndReplacedOnlyByAProof) {
  ASSERT_EQ(Certs::Get().error, "");
  LocalRelay local;
  ASSERT_NE(local.address, "");
  ManualHost host(local.address);
  net::Client member(MemberOptions(local.address));
  // A team is addressed by its fingerprint as a subdomain of the relay's name.
  const std::string team = "https://" + host.fp + ".relay.test/";

  auto ws = host.Connect(host.Register());
  ASSERT_TRUE(ws) << ws.error().Text();
  auto first = std::make_unique<Answerer>(std::move(*ws), "one");
  EXPECT_EQ(Get(member, team + "x"), "one");

  ManualHost stranger(local.address);
  std::string zero_key = "mkey:" + std::string(64, '0');
  struct Case {
    std::string name;
    std::function<net::ClientResponse()> attempt;
    int status;
  } cases[] = {
      {"wrong proof",
       [&] {
         // A fresh init is made first, so the refusal comes from the wrong proof rather than from
         // a missing init.
         host.Init();
         return host.Verify(host.fp, std::string(64, 'a'));
       },
       403},
      {"proof for another key",
       [&] {
         // A stranger starts with the team's public key, which anyone can
         // read, but can only prove its own.
         auto init = stranger.Init(host.key_text);
         // The proof is made with the stranger's own key but checked against the host's key named
         // at init, so it cannot match.
         return stranger.Verify(host.fp, stranger.Proof(init, stranger.keys));
       },
       403},
      {"fingerprint that does not match the key",
       [&] {
         auto init = stranger.Init();
         // Only the local copy of the init answer is altered. The relay still holds the stranger's
         // own fingerprint for that init.
         init.fingerprint = host.fp;
         return stranger.Verify(host.fp, stranger.Proof(init, stranger.keys));
       },
       403},
      {"proof replayed",
       [&] {
         auto init = stranger.Init();
         std::string proof = stranger.Proof(init, stranger.keys);
         // The first use succeeds and registers the stranger under its own fingerprint. The same
         // proof a second time is refused, because the init it answered has already been used.
         EXPECT_EQ(stranger.Verify(stranger.fp, proof).status, 200);
         return stranger.Verify(stranger.fp, proof);
       },
       403},
      {"no init", [&] { return ManualHost(local.address).Verify(host.fp, std::string(64, 'b')); }, 403},
      {"malformed JSON", [&] { return host.Post("/api/register/init", "{\"publicKey\":"); }, 400},
      {"not an object", [&] { return host.Post("/api/register/verify", "[1,2]"); }, 400},
      {"bad key text", [&] { return host.Post("/api/register/init", R"({"publicKey":"mkey:abc"})"); }, 400},
      {"low-order key", [&] { return host.Post("/api/register/init", json::Encode(relay::InitRequest{zero_key})); },
       400},
      {"proof not hex", [&] { return host.Verify(host.fp, std::string(64, 'Z')); }, 400},
      {"fingerprint upper case", [&] { return host.Verify(std::string(32, 'A'), std::string(64, 'a')); }, 400},
      {"oversized body",
       [&] { return host.Post("/api/register/init", R"({"publicKey":")" + std::string(5000, 'a') + "\"}"); }, 413},
      {"over the server's limit", [&] { return host.Post("/api/register/init", std::string(2 << 20, ' ')); }, 413},
      {"wrong method",
       [&] {
         return host.http.Do(host.ctx.WithTimeout(10s), {.url = "https://relay.test/api/register/init"})
             .value_or(net::ClientResponse{});
       },
       405},
      {"tunnel without a token",
       [&] {
         // The tunnel path on a team's name, with no token.
         return host.http.Do(host.ctx.WithTimeout(10s), {.url = team + "_relay/tunnel"})
             .value_or(net::ClientResponse{});
       },
       403},
  };
  for (const auto& c : cases) {
    int status = c.attempt().status;
    // An oversized body may be cut off by the refusal before its 413 is read.
    if (c.status == 413 && status == 0) status = 413;
    EXPECT_EQ(status, c.status) << c.name;
    // No refused attempt may disturb the tunnel that is already serving the team.
    EXPECT_EQ(Get(member, team + "x"), "one") << "after " << c.name;
  }
  // A token works once.
  std::string url = host.Register();
  // The real token with its last two characters replaced must be refused.
  auto guessed = host.Connect(url.substr(0, url.size() - 2) + "xx");
  ASSERT_FALSE(guessed);
  EXPECT_EQ(Get(member, team + "x"), "one");

  // The host's own valid registration replaces its tunnel.
  auto second_ws = host.Connect(url);
  ASSERT_TRUE(second_ws) << second_ws.error().Text();
  Answerer second(std::move(*second_ws), "two");
  EXPECT_EQ(first->ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Get(member, team + "x"), "two");
  EXPECT_FALSE(host.Connect(url)) << "a used token";
}

TEST(Relayd, ServesTeamsOnlyThroughTheirTunnels) {
  LocalRelay local;
  net::Client member(MemberOptions(local.address));
  int status = 0;
  // A well-formed fingerprint with no tunnel gets 502. A name that is not a fingerprint gets 404,
  // and the bare relay name serves its own page.
  Get(member, "https://0123456789abcdef0123456789abcdef.relay.test/key", &status);
  EXPECT_EQ(status, 502);
  Get(member, "https://not-a-fingerprint.relay.test/", &status);
  EXPECT_EQ(status, 404);
  EXPECT_NE(Get(member, "https://relay.test/", &status).find("framewick relay"), std::string::npos);
  EXPECT_EQ(status, 200);
}

// Reads the next request off a tunnel and answers it with `answer`, after
// sending whatever `noise` holds.
void Answer(net::WebSocket& ws, const std::vector<std::string>& noise,
            std::function<std::string(const std::string& id)> answer, bool binary_noise = false) {
  // Non-request frames are skipped until a request arrives. Its id is then echoed into the answer,
  // after every noise message is sent first.
  for (;;) {
    auto frame = ws.Read(Context::Background().WithTimeout(20s));
    ASSERT_TRUE(frame);
    auto msg = relay::DecodeMessage(frame->data);
    if (!msg || msg->type != "request") continue;
    auto id = relay::DecodeData<relay::TunnelRequest>(*msg).value().id;
    // The last Write argument is true for text frames. `binary_noise` sends the noise as binary
    // instead, while the answer is always text.
    for (const auto& n : noise) ASSERT_TRUE(ws.Write(Context::Background(), n, !binary_noise));
    ASSERT_TRUE(ws.Write(Context::Background(), answer(id), true));
    return;
  }
}

TEST(Relayd, SurvivesBadTunnelMessages) {
  Config config = TestConfig();
  config.max_message = 64 * 1024;
  LocalRelay local(config);
  ManualHost host(local.address);
  net::Client member(MemberOptions(local.address));
  const std::string team = "https://" + host.fp + ".relay.test/";
  auto ws = host.Connect(host.Register());
  ASSERT_TRUE(ws) << ws.error().Text();

  auto response = [](relay::TunnelResponse r) { return relay::EncodeMessage("response", r); };
  struct Case {
    std::string name;
    std::vector<std::string> noise;
    std::function<std::string(const std::string&)> answer;
    int status;
    std::string body;
    bool binary_noise = false;
  } cases[] = {
      {"noise, then a good answer",
       {"not json", "[]", R"({"type":"mystery","data":{}})", R"({"type":"response","data":"x"})",
        R"({"type":"response","data":{"id":5}})", R"({"type":"response","data":{"id":"r999","status":200}})",
        R"({"type":"ws_data","data":{"id":"s1","data":"%%%","isBinary":true}})",
        R"({"type":"ws_close","data":{"id":"nope"}})", R"({"type":"ping","data":{}})"},
       [&](const std::string& id) {
         return response({id, 200, {{"X-Ok", "yes"}}, "fine", false});
       },
       200,
       "fine"},
      {"binary frames are read too",
       {R"({"type":"mystery"})"},
       [&](const std::string& id) {
         return response({id, 201, {}, "still fine", false});
       },
       201,
       "still fine",
       true},
      {"an interim status",
       {},
       [&](const std::string& id) {
         // An interim 101 status, a status of 1000 and a non-base64 binary body are each turned
         // into 502 for the member.
         return response({id, 101, {}, "", false});
       },
       502,
       ""},
      {"a status past 599",
       {},
       [&](const std::string& id) {
         return response({id, 1000, {}, "", false});
       },
       502,
       ""},
      {"a body that is not base64",
       {},
       [&](const std::string& id) {
         return response({id, 200, {}, "%%%", true});
       },
       502,
       ""},
      {"fields that would split the head",
       {},
       [&](const std::string& id) {
         // Header values with CR LF, and names with spaces, must not reach the member's response
         // head. The valid X-Good header must still pass through.
         return response({id,
                          200,
                          {{"X-Evil", "a\r\nSet-Cookie: x"},
                           {"Bad Name", "v"},
                           {"Transfer-Encoding", "chunked"},
                           {"X-Good", "kept"}},
                          "body",
                          false});
       },
       200,
       "body"},
  };
  for (const auto& c : cases) {
    // The request is started first so that the relay puts it on the tunnel, where Answer can read
    // it.
    auto pending = std::async(std::launch::async,
                              [&] { return member.Do(Context::Background().WithTimeout(20s), {.url = team + "t"}); });
    Answer(*ws, c.noise, c.answer, c.binary_noise);
    auto r = pending.get();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.name;
    // The body is compared only for successful statuses. Relay-made errors carry their own text.
    if (c.status < 300) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
    if (c.name.starts_with("fields")) {
      EXPECT_FALSE(r->headers.Has("X-Evil"));
      EXPECT_FALSE(r->headers.Has("Set-Cookie"));
      EXPECT_EQ(r->headers.Get("X-Good"), "kept");
    }
  }

  // A message over the limit ends the tunnel; the relay carries on.
  // The relay may cut the connection before the write is through.
  ws->Write(Context::Background(), std::string(100 * 1024, 'x'), true);
  // The relay ends the tunnel, so the read fails within the timeout instead of returning a frame.
  auto after = ws->Read(Context::Background().WithTimeout(10s));
  EXPECT_FALSE(after) << after->data;
  int status = 0;
  EXPECT_TRUE(support::Eventually(
      [&] {
        Get(member, team, &status);
        return status == 502;
      },
      30s))
      << status;
  // The same host can register and connect again after losing its tunnel.
  auto again = host.Connect(host.Register());
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(Relayd, LimitsPerTeam) {
  Config config = TestConfig();
  config.max_streams = 2;
  config.max_requests = 1;
  config.max_body = 4096;
  config.response_timeout = 1s;
  LocalRelay local(config);
  Backend backend;
  Host host(local.address, backend.address);
  net::Client member(MemberOptions(local.address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL()));

  // Streams: two fit, the third is refused.
  std::vector<std::unique_ptr<net::Stream>> open;
  for (int i = 0; i < 3; ++i) {
    // With max_streams set to 2, the first two upgrades switch protocols and the third gets 503
    // while both are still open.
    auto up =
        member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/upgrade"}, "fwk-echo");
    ASSERT_TRUE(up) << up.error().Text();
    if (i < 2) {
      ASSERT_EQ(up->response.status, 101);
      open.push_back(std::move(up->stream));
    } else {
      EXPECT_EQ(up->response.status, 503);
    }
  }
  // Closing the streams before the body check frees the stream slots.
  open.clear();

  // Bodies.
  auto big = member.Do(Context::Background().WithTimeout(20s),
                       {.method = "POST", .url = host.PublicURL() + "/echo", .body = std::string(5000, 'b')});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(Relayd, RequestsWaitBoundedForTheHost) {
  Config config = TestConfig();
  config.max_requests = 1;
  config.response_timeout = 1s;
  LocalRelay local(config);
  ManualHost host(local.address);
  net::Client member(MemberOptions(local.address));
  auto ws = host.Connect(host.Register());
  ASSERT_TRUE(ws);
  const std::string team = "https://" + host.fp + ".relay.test/";
  // The host reads but never answers.
  std::promise<void> asked;
  // Reads every frame but never answers. It signals on the first request, so the second request is
  // sent only once the first occupies the single request slot.
  std::thread reader([&] {
    bool first_seen = false;
    while (auto frame = ws->Read(Context::Background().WithTimeout(20s))) {
      if (!first_seen && frame->data.find("\"request\"") != std::string::npos) {
        first_seen = true;
        asked.set_value();
      }
    }
  });
  auto first = std::async(std::launch::async, [&] {
    int status = 0;
    Get(member, team + "slow", &status);
    return status;
  });
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  int second = 0;
  Get(member, team + "other", &second);
  EXPECT_EQ(second, 503);
  // The unanswered first request is ended by the relay after the 1s response_timeout with 504.
  // Meanwhile the second was refused at once with 503 because max_requests is 1.
  EXPECT_EQ(first.get(), 504);
  // Closing makes the reader's Read fail, ending its loop before join.
  ws->Close(Context::Background().WithTimeout(2s));
  reader.join();
}

// Without credit the relay can only hold so much for a member; with it, the
// host waits instead (framing_test).
TEST(Relayd, AMemberThatStopsReadingLosesOnlyItsStreamOnAJsonTunnel) {
  Config config = TestConfig();
  config.stream_buffer = 256 * 1024;
  LocalRelay local(config);
  Backend backend;
  // JSON framing has no flow-control credit, so the relay buffers a stalled member's data, bounded
  // by stream_buffer.
  Host host(local.address, backend.address, /*binary_framing=*/false);
  net::Client member(MemberOptions(local.address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL()));

  auto up = member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/flood"}, "fwk-flood");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  // One byte is written, and then the stream is never read while the backend keeps sending.
  ASSERT_TRUE(up->stream->Write(Context::Background().WithTimeout(10s), std::string_view("g")));
  // Never read from it. The tunnel keeps serving the others meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(member, host.PublicURL() + "/hello"), "hello from the backend\n");
  // The relay gives up on it, and the host closes its end at the backend.
  EXPECT_TRUE(support::Eventually([&] { return backend.flood_ended_.load(); }, 30s))
      << backend.flooded_ << " bytes sent";
  EXPECT_EQ(Get(member, host.PublicURL() + "/hello"), "hello from the backend\n");
  // What was already on its way still reaches the member, then the end.
  uint64_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  // Drains what the relay had already queued until end of stream or error. That is less than the
  // backend sent, because the relay dropped the stream instead of buffering everything.
  for (;;) {
    auto n = up->stream->ReadSome(Context::Background().WithTimeout(20s), buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_LT(got, backend.flooded_.load());
}

TEST(Relayd, AHostThatStopsReadingLosesItsTunnel) {
  Config config = TestConfig();
  config.tunnel_write_timeout = 1s;
  config.response_timeout = 10s;
  LocalRelay local(config);
  ManualHost host(local.address);
  net::Client member(MemberOptions(local.address));
  auto ws = host.Connect(host.Register());
  ASSERT_TRUE(ws);
  const std::string team = "https://" + host.fp + ".relay.test/";
  // Requests pile up in a tunnel nobody reads.
  std::vector<std::future<int>> posts;
  // 24 posts of 1 MiB each fill a tunnel the host never reads. The relay's writes then stall past
  // the 1s tunnel_write_timeout.
  for (int i = 0; i < 24; ++i) {
    posts.push_back(std::async(std::launch::async, [&] {
      auto r = member.Do(Context::Background().WithTimeout(30s),
                         {.method = "POST", .url = team + "up", .body = Pattern(1 << 20, 3)});
      return r ? r->status : 0;
    }));
  }
  for (auto& p : posts) {
    int status = p.get();
    // A post fails with 502 or 504, depending on whether it was queued when the tunnel dropped or
    // was waiting for an answer.
    EXPECT_TRUE(status == 502 || status == 504) << status;
  }
  // The stalled tunnel is removed, while the relay itself still answers its own page with 200.
  EXPECT_FALSE(local.relay->HasTunnel(host.fp));
  int status = 0;
  Get(member, "https://relay.test/", &status);
  EXPECT_EQ(status, 200);
}

TEST(Relayd, UpgradeRefusedByTheServerComesBackWhole) {
  LocalRelay local;
  Backend backend;
  Host host(local.address, backend.address);
  net::Client member(MemberOptions(local.address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL()));
  // The backend refuses this upgrade. Its status and body must reach the member unchanged, and no
  // stream is opened.
  auto up = member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/refuse-upgrade"}, "x");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->response.status, 403);
  EXPECT_EQ(up->response.body, "no upgrades for you\n");
  EXPECT_FALSE(up->stream);
}

}  // namespace
}  // namespace fwk::relayd
