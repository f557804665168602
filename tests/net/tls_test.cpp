#include "net/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "helpers.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace fwk::net {
namespace {

using namespace std::chrono_literals;

// A CA and a server certificate for "*.relay.test", "localhost" and
// 127.0.0.1, made with the openssl tool for this run.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScopedDir();
    std::string d = dir_->path.string();
    std::string ext = d + "/ext.cnf";
    ASSERT_TRUE(WriteFileAtomic(ext,
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n"
                                "subjectAltName=DNS:*.relay.test,DNS:localhost,IP:127.0.0.1\n"));
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "set -e; cd '" + d + "'; exec 2>openssl.log >&2;"
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Framewick Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=relay.test';"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem;"
        // Another CA that nobody trusts.
        "openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2 -subj '/CN=Rogue'"
        " -addext subjectAltName=DNS:*.relay.test;";
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << ReadFile(d + "/openssl.log").value_or("");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return (dir_->path / name).string(); }

  static testing::ScopedDir* dir_;
};

testing::ScopedDir* Certs::dir_ = nullptr;

// An echo websocket server behind TLS, as the relay runs it.
void EchoSocket(Request& req, ResponseWriter& w) {
  auto ws = WebSocket::Accept(req, w);
  if (!ws) return;
  for (;;) {
    auto msg = ws->Read(req.ctx);
    if (!msg) return;
    if (!ws->Write(req.ctx, msg->data, msg->text)) return;
  }
}

TEST_F(Certs, WebSocketEchoOverTls) {
  auto tls = TlsServerConfig::Load(File("server.pem"), File("server.key"));
  ASSERT_TRUE(tls) << tls.error().Text();
  Router router;
  router.Handle("GET", "/tunnel", EchoSocket);
  router.Handle("GET", "/plain", [](Request&, ResponseWriter& w) { w.Send(200, "over tls"); });
  Server server(router, {.tls = *tls});
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client({.resolve = {{".relay.test", *address}, {"localhost", *address}}, .extra_ca_file = File("ca.pem")});
  Context ctx = Context::Background().WithTimeout(20s);

  auto plain = client.Do(ctx, {.url = "https://localhost/plain"});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->body, "over tls");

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
  writer.join();
  EXPECT_TRUE(ws->Close(ctx));
  auto after = ws->Read(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kWebSocketClosed));
}

TEST_F(Certs, ClientRefusesUntrustedOrMismatchedCertificates) {
  auto good = TlsServerConfig::Load(File("server.pem"), File("server.key"));
  auto rogue = TlsServerConfig::Load(File("rogue.pem"), File("rogue.key"));
  ASSERT_TRUE(good && rogue);
  Server server(EchoSocket, {.tls = *good});
  Server rogue_server(EchoSocket, {.tls = *rogue});
  auto address = server.ListenTcp("127.0.0.1:0");
  auto rogue_address = rogue_server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address && rogue_address);
  Context ctx = Context::Background().WithTimeout(10s);
  struct Case {
    std::string name, url, ca, target;
  } cases[] = {
      {"no extra CA", "https://a.relay.test/", "", *address},
      {"name not in the certificate", "https://other.test/", File("ca.pem"), *address},
      {"nested name beyond the wildcard", "https://a.b.relay.test/", File("ca.pem"), *address},
      {"certificate from another CA", "https://a.relay.test/", File("ca.pem"), *rogue_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.resolve = {{".relay.test", c.target}, {"other.test", c.target}}, .extra_ca_file = c.ca});
    auto r = client.Do(ctx, {.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
  Client client({.extra_ca_file = File("missing.pem")});
  auto r = client.Do(ctx, {.url = "https://localhost:1/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("missing.pem"), std::string::npos) << r.error().Text();
}

TEST_F(Certs, UpgradeOverTlsGivesARawStream) {
  auto tls = TlsServerConfig::Load(File("server.pem"), File("server.key"));
  ASSERT_TRUE(tls);
  Server server(
      [](Request& req, ResponseWriter& w) {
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
  Client client({.resolve = {{"localhost", *address}}, .extra_ca_file = File("ca.pem")});
  Context ctx = Context::Background().WithTimeout(10s);
  auto up = client.Upgrade(ctx, {.url = "https://localhost/control"}, "fwk-control");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_TRUE(up->stream);
  std::string sent(100000, 'q');
  std::jthread writer([&] { up->stream->Write(ctx, sent); });
  std::string got(sent.size(), '\0');
  ASSERT_TRUE(ReadFull(ctx, *up->stream, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace fwk::net
