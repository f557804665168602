// The server key: the check against the team fingerprint and the pin, how
// it is asked for, and the shim that hands it out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "base/json.h"
#include "harness.h"
#include "mesh/channel.h"
#include "mesh/shim.h"
#include "net/client.h"
#include "net/server.h"

namespace fwk::mesh {
namespace {

using namespace testing;

const std::string kKey = "mkey:" + std::string(64, 'a');

// Each case calls VerifyServerKey(fingerprint, key, pin), and an empty want means it must succeed.
// The short, long and empty fingerprints all get the same message, so a fingerprint of the wrong
// length counts as no fingerprint at all. An empty pin means no pin; a pin that differs from the
// key gets its own message, separate from a key that fails the fingerprint.
TEST(Keys, VerifyServerKey) {
  std::string fp = proto::Fingerprint(kKey);
  std::string upper = fp;
  // The cast to unsigned char keeps std::toupper defined for any char value; this upper-case copy
  // checks that the fingerprint comparison ignores case.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string other = "mkey:" + std::string(64, 'b');
  struct Case {
    std::string name, fingerprint, key, pinned, want;
  } cases[] = {
      {"matches", fp, kKey, "", ""},
      {"upper-case fingerprint", upper, kKey, "", ""},
      {"matches its pin", fp, kKey, kKey, ""},
      {"short fingerprint", fp.substr(0, 31), kKey, "", "no team fingerprint to verify against"},
      {"long fingerprint", fp + "0", kKey, "", "no team fingerprint to verify against"},
      {"empty fingerprint", "", kKey, "", "no team fingerprint to verify against"},
      {"other key", fp, other, "",
       "the team server's identity did not match the invite; something may be impersonating it"},
      {"pin differs", fp, kKey, other, "the team server's identity changed since this device joined; join again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = VerifyServerKey(c.fingerprint, c.key, c.pinned);
    // On success s.error() is never read; on failure only the message text is compared.
    if (c.want.empty()) EXPECT_TRUE(s) << s.error().Text();
    else EXPECT_EQ(s ? "" : s.error().Text(), c.want);
  }
}

// An HTTP server whose answer each case sets.
struct FakeServer {
  // Each request records its target and then runs the current answer, both under mu. Setting
  // answer under the same lock therefore never overlaps a request that is being served.
  FakeServer()
      : server([this](net::Request& req, net::ResponseWriter& w) {
          std::lock_guard lock(mu);
          targets.push_back(req.target);
          answer(req, w);
        }) {
    address = server.ListenTcp("127.0.0.1:0").value_or("");
  }
  // These members are declared before server, so they are built before it listens and destroyed
  // after it stops.
  std::mutex mu;
  std::function<void(net::Request&, net::ResponseWriter&)> answer;
  std::vector<std::string> targets;
  net::Server server;
  std::string address;
};

TEST(FetchServerKey, Answers) {
  FakeServer fake;
  // The Location header is set only when one is given, which only the redirect cases do.
  auto reply = [](int status, std::string body, std::string location = "") {
    return [=](net::Request&, net::ResponseWriter& w) {
      if (!location.empty()) w.Header().Set("Location", location);
      w.Send(status, body, "application/json");
    };
  };
  // This body is valid JSON holding the right key, padded past 8192 bytes. Its case expects a
  // decode error, so the size limit applies before the key is looked at.
  std::string big = "{\"publicKey\":\"" + kKey + "\",\"pad\":\"" + std::string(9000, 'p') + "\"}";
  struct Case {
    std::string name;
    std::function<void(net::Request&, net::ResponseWriter&)> answer;
    std::string want_key, want_error;
    bool offline = false;
  } cases[] = {
      {"key", reply(200, "{\"publicKey\":\"" + kKey + "\"}"), kKey, ""},
      {"prefix alone is long enough", reply(200, "{\"publicKey\":\"mkey:\"}"), "mkey:", ""},
      {"four characters", reply(200, "{\"publicKey\":\"mkey\"}"), "", "the team server sent a malformed identity key"},
      {"other prefix", reply(200, "{\"publicKey\":\"nodekey:00\"}"), "", "the team server sent a malformed identity key"},
      {"missing", reply(200, "{}"), "", "the team server sent a malformed identity key"},
      {"not JSON", reply(200, "<html>"), "", "decode server key: "},
      {"over 8192 bytes", reply(200, big), "", "decode server key: "},
      {"not found", reply(404, ""), "", "", true},
      {"bad gateway", reply(502, "relay unreachable"), "", "", true},
      {"unavailable", reply(503, ""), "", "", true},
      {"moved", reply(301, "", "http://127.0.0.1:1/key"), "", "the team server answered HTTP 301"},
      {"found", reply(302, "", "/elsewhere"), "", "the team server answered HTTP 302"},
      {"server error", reply(500, ""), "", "the team server answered HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake.mu);
      fake.answer = c.answer;
    }
    // The base URL ends in three slashes. The target check after the loop shows that these
    // collapse into a single "/" before "key", with the version query added.
    auto key = FetchServerKey(Limit(), "http://" + fake.address + "///");
    if (!c.want_key.empty()) {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.want_key);
    } else if (c.offline) {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().Is(ErrHostOffline));
      EXPECT_EQ(key.error().Text(), "the team's host computer is offline");
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().Text().starts_with(c.want_error)) << key.error().Text();
    }
  }
  // One "/" before "key", whatever the URL ended with; redirects not taken.
  for (const auto& t : fake.targets) EXPECT_EQ(t, "/key?v=115");

  // Once the server is stopped, the failure is a connection error with its own prefix, not an HTTP
  // status.
  fake.server.Stop();
  auto gone = FetchServerKey(Limit(), "http://" + fake.address);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("can't reach the team server: ")) << gone.error().Text();
}

TEST(Shim, AnswersTheKeyItselfAndForwardsTheRest) {
  FakeServer target;
  target.answer = [](net::Request& req, net::ResponseWriter& w) {
    w.Send(200, req.method + " " + req.target + " host=" + req.headers.Get("Host"));
  };
  // The shim forwards to the target under the "/base/" path and serves /key from its own pinned
  // value.
  auto shim = Shim::New("http://" + target.address + "/base/");
  ASSERT_TRUE(shim) << shim.error().Text();
  net::Client client;
  auto get = [&](std::string path) { return client.Do(Limit(), {.url = (*shim)->URL() + path}); };

  // Until SetPinned runs, the shim has no key to give and answers 503 rather than forwarding.
  auto early = get("/key?v=115");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 503);
  EXPECT_EQ(early->body, "control plane identity not yet verified");

  (*shim)->SetPinned(kKey);
  auto key = get("/key?v=1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  EXPECT_EQ(key->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(key->body, "{\"publicKey\":\"" + kKey + "\"}");
  // An empty target list shows the key was never forwarded, even with a different version query.
  EXPECT_TRUE(target.targets.empty());

  auto other = get("/machine/x?y=1");
  ASSERT_TRUE(other);
  // The forwarded request keeps its method and query, gains the base path, and carries the
  // target's address as Host.
  EXPECT_EQ(other->body, "GET /base/machine/x?y=1 host=" + target.address);

  target.server.Stop();
  auto down = get("/machine");
  ASSERT_TRUE(down);
  // With the target stopped, the shim answers 502 "relay unreachable". FetchServerKey's "bad
  // gateway" case above treats that answer as the host being offline.
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "relay unreachable");
}

TEST(MessageChannel, CarriesMessagesLargerThanAFrameAndRefusesChangedOnes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = net::SocketStream(fds[0]);
  auto b = net::SocketStream(fds[1]);
  auto server = crypto::GenerateKeyPair();
  auto client = crypto::GenerateKeyPair();
  auto ra = std::make_unique<FrameReader>(*a);
  auto rb = std::make_unique<FrameReader>(*b);
  Result<ResponderResult> responder = Fail("not run");
  // Each side's handshake waits on the other, so the responder runs on its own thread. It accepts
  // only the client's public key.
  std::thread t([&] {
    responder = ResponderHandshake(Limit(), *b, *rb, server, "test", [&](const crypto::PublicKey& k) -> Status {
      if (k != client.public_key) return Fail("unexpected key");
      return {};
    });
  });
  auto initiator = InitiatorHandshake(Limit(), *a, *ra, client, server.public_key, "test");
  t.join();
  ASSERT_TRUE(initiator && responder);
  // The raw stream is kept before a moves into the channel, so bytes can later be written beneath
  // the encryption.
  net::Stream* raw_a = a.get();
  MessageChannel ca(std::move(a), std::move(ra), std::move(*initiator));
  MessageChannel cb(std::move(b), std::move(rb), std::move(responder->transport));

  std::string big(200 * 1024, 'm');
  // 200 KiB spans many frames, and the single 'X' shows they are put back together in order.
  big[123456] = 'X';
  ASSERT_TRUE(ca.Send(Limit(), big));
  ASSERT_TRUE(ca.Send(Limit(), "small"));
  EXPECT_EQ(cb.Receive(Limit()).value_or(""), big);
  EXPECT_EQ(cb.Receive(Limit()).value_or(""), "small");
  ASSERT_TRUE(cb.Send(Limit(), "back"));
  EXPECT_EQ(ca.Receive(Limit()).value_or(""), "back");

  // A frame changed on the way fails authentication.
  uint8_t forged[2 + 20] = {0, 20};
  ASSERT_TRUE(raw_a->Write(Limit(), ByteView(forged, sizeof forged)));
  auto bad = cb.Receive(Limit());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(crypto::kAuthFailed)) << bad.error().Text();
}

}  // namespace
}  // namespace fwk::mesh
