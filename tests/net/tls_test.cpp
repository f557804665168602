/*
 * Runs the net client and server over TLS, using certificates from support::Certs. Each test loads
 * a TlsServerConfig and starts a server on an OS-chosen loopback port. It then builds a Client
 * whose resolve overrides send test host names to that port and whose extra CA file trusts the
 * run's CA. The order matters because the overrides need the address that listening returns. The
 * tests cover a plain HTTPS request, WebSocket echo with one writer thread and one reader on a
 * single session, refusal of untrusted or mismatched certificates, and an upgraded raw byte
 * stream.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "support/certs.h"

namespace fwk::net {
namespace {

using namespace std::chrono_literals;

// The run's CA and server certificate (for "*.relay.test", "localhost" and
// 127.0.0.1), and a rogue CA's, made with the openssl tool.
class Certs : public ::testing::Test {
 protected:
  // A non-empty error from certificate generation stops each test here, so later failures point at
  // the TLS code and not at setup.
  void SetUp() override { ASSERT_EQ(certs_.error, ""); }
  const support::Certs& certs_ = support::Certs::Get();
};

// An echo websocket server behind TLS, as the relay runs it.
void EchoSocket(Request& req, ResponseWriter& w) {
  // If the request is not a usable WebSocket upgrade, Accept gives nothing and the handler returns
  // without echoing.
  auto ws = WebSocket::Accept(req, w);
  if (!ws) return;
  // Each message goes back with its own text/binary flag; the first failed read or write,
  // including one caused by the peer closing, ends the handler.
  for (;;) {
    auto msg = ws->Read(req.ctx);
    if (!msg) return;
    if (!ws->Write(req.ctx, msg->data, msg->text)) return;
  }
}

TEST_F(Certs, WebSocketEchoOverTls) {
  auto tls = TlsServerConfig::Load(certs_.cert, certs_.key);
  ASSERT_TRUE(tls) << tls.error().Text();
  Router router;
  router.Handle("GET", "/tunnel", EchoSocket);
  router.Handle("GET", "/plain", [](Request&, ResponseWriter& w) { w.Send(200, "over tls"); });
  Server server(router, {.tls = *tls});
  // Port 0 lets the system pick a free port; the returned address is what the client's overrides
  // point at.
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // The leading dot makes ".relay.test" a suffix override, so any one-label name under it reaches
  // this server while TLS still checks that name against the certificate.
  Client client({.resolve = {{".relay.test", *address}, {"localhost", *address}}, .extra_ca_file = certs_.ca});
  Context ctx = Context::Background().WithTimeout(20s);

  auto plain = client.Do(ctx, {.url = "https://localhost/plain"});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->body, "over tls");

  // The random-looking first label only has to match the certificate's single-label wildcard.
  auto ws = WebSocket::Dial(ctx, client, "wss://0123abcd.relay.test/tunnel");
  ASSERT_TRUE(ws) << ws.error().Text();
  const std::string big(300 * 1000, 'z');
  struct Case {
    std::string data;
    bool text;
  } cases[] = {{"hello", true}, {"", false}, {std::string(200, 'm'), false}, {big, false}, {"h\xc3\xa9llo", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(ws->Write(ctx, c.data, c.text));
    auto back = ws->Read(ctx);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->data, c.data);
    EXPECT_EQ(back->text, c.text);
  }
  ASSERT_TRUE(ws->Ping(ctx, "are you there"));

  // One thread writes while another reads, over the one TLS session.
  constexpr int kMessages = 200;
  // Message i carries i*50 dots, up to 9950 bytes for i = 199. Because the echo keeps order, the
  // reader must get message i back as its i-th read while writes are still in flight.
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!ws->Write(ctx, "message " + std::to_string(i) + std::string(i * 50, '.'), true)) return;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto back = ws->Read(ctx);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->data, "message " + std::to_string(i) + std::string(i * 50, '.'));
  }
  // Joining before Close means no write from the thread can overlap the close.
  writer.join();
  EXPECT_TRUE(ws->Close(ctx));
  // After our own Close, a read must fail with kWebSocketClosed and not with a transport error.
  auto after = ws->Read(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kWebSocketClosed));
}

TEST_F(Certs, ClientRefusesUntrustedOrMismatchedCertificates) {
  auto good = TlsServerConfig::Load(certs_.cert, certs_.key);
  auto rogue = TlsServerConfig::Load(certs_.rogue_cert, certs_.rogue_key);
  ASSERT_TRUE(good && rogue);
  Server server(EchoSocket, {.tls = *good});
  Server rogue_server(EchoSocket, {.tls = *rogue});
  auto address = server.ListenTcp("127.0.0.1:0");
  auto rogue_address = rogue_server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address && rogue_address);
  Context ctx = Context::Background().WithTimeout(10s);
  struct Case {
    // `target` picks which server the override sends the name to; an empty `ca` leaves the client
    // without the run's CA.
    std::string name, url, ca, target;
  } cases[] = {
      {"no extra CA", "https://a.relay.test/", "", *address},
      {"name not in the certificate", "https://other.test/", certs_.ca, *address},
      {"nested name beyond the wildcard", "https://a.b.relay.test/", certs_.ca, *address},
      {"certificate from another CA", "https://a.relay.test/", certs_.ca, *rogue_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.resolve = {{".relay.test", c.target}, {"other.test", c.target}}, .extra_ca_file = c.ca});
    auto r = client.Do(ctx, {.url = c.url});
    ASSERT_FALSE(r);
    // Requiring "certificate" in the text separates a verification refusal from a plain connection
    // failure.
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
  // There are no overrides here; whichever step fails first, the error text must name the missing
  // CA file.
  Client client({.extra_ca_file = certs_.ca + ".missing.pem"});
  auto r = client.Do(ctx, {.url = "https://localhost:1/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("missing.pem"), std::string::npos) << r.error().Text();
}

TEST_F(Certs, UpgradeOverTlsGivesARawStream) {
  auto tls = TlsServerConfig::Load(certs_.cert, certs_.key);
  ASSERT_TRUE(tls);
  Server server(
      [](Request& req, ResponseWriter& w) {
        // The handler upgrades to the "fwk-control" protocol and then echoes raw bytes in reads of
        // at most 4096 until it reads 0 bytes (peer closed) or an error.
        auto stream = w.Upgrade("fwk-control");
        if (!stream) return;
        uint8_t buf[4096];
        for (;;) {
          auto n = (*stream)->ReadSome(req.ctx, buf);
          if (!n || *n == 0) return;
          if (!(*stream)->Write(req.ctx, ByteView(buf, *n))) return;
        }
      },
      {.tls = *tls});
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client({.resolve = {{"localhost", *address}}, .extra_ca_file = certs_.ca});
  Context ctx = Context::Background().WithTimeout(10s);
  auto up = client.Upgrade(ctx, {.url = "https://localhost/control"}, "fwk-control");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_TRUE(up->stream);
  std::string sent(100000, 'q');
  // Writing from another thread lets the main thread read the echo at the same time; 100000 bytes
  // written with nobody reading could fill both directions' buffers and stall.
  std::jthread writer([&] { up->stream->Write(ctx, sent); });
  std::string got(sent.size(), '\0');
  // ReadFull must fill all 100000 bytes, however the echo splits them into reads.
  ASSERT_TRUE(ReadFull(ctx, *up->stream, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace fwk::net
