/*
 * Sends requests through a ReverseProxy server placed in front of a backend server, both on
 * loopback ephemeral ports, and checks what the backend saw and what the client got back. SetUp
 * registers backend routes that echo request details, stream a large body, and take over the
 * connection through a raw upgrade or a WebSocket. The tests then talk only to base_, the front
 * server.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace fwk::net {
namespace {

using namespace std::chrono_literals;

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty method matches any method. The handler reports the X-Forwarded-For, Host and X-Hop
    // headers as the backend received them, so the test can check what the proxy added, kept and
    // removed.
    router_.Handle("", "/echo/{what}", [](Request& req, ResponseWriter& w) {
      w.Header().Set("X-Seen-Forwarded", req.headers.Get("X-Forwarded-For"));
      w.Header().Set("X-Seen-Host", req.headers.Get("Host"));
      w.Header().Set("X-Seen-Hop", req.headers.Get("X-Hop"));
      w.Send(201, req.method + " " + req.Param("what") + " " + req.raw_query + " " + req.body);
    });
    router_.Handle("GET", "/stream", [](Request&, ResponseWriter& w) {
      if (!w.Start(200)) return;
      for (int i = 0; i < 4; ++i) w.Write(std::string(100000, char('a' + i)));
    });
    router_.Handle("GET", "/raw", [](Request& req, ResponseWriter& w) {
      auto stream = w.Upgrade("fwk-control");
      if (!stream) return;
      uint8_t buf[1024];
      for (;;) {
        auto n = (*stream)->ReadSome(req.ctx, buf);
        if (!n || *n == 0) return;
        std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf), *n);
        if (!(*stream)->Write(req.ctx, reply)) return;
      }
    });
    router_.Handle("GET", "/ws", [](Request& req, ResponseWriter& w) {
      auto ws = WebSocket::Accept(req, w);
      if (!ws) return;
      for (;;) {
        auto msg = ws->Read(req.ctx);
        if (!msg || !ws->Write(req.ctx, "back:" + msg->data, msg->text)) return;
      }
    });
    backend_ = std::make_unique<Server>(router_);
    auto backend = backend_->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(backend);
    // The front server's only handler is the proxy aimed at the backend's address, so the backend
    // must already be listening.
    front_ = std::make_unique<Server>(ReverseProxy({.backend = *backend}));
    auto front = front_->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(front);
    base_ = "http://" + *front;
  }

  Router router_;
  std::unique_ptr<Server> backend_, front_;
  std::string base_;
  Client client_;
  Context ctx_ = Context::Background().WithTimeout(20s);
};

TEST_F(Proxy, PassesPlainRequests) {
  ClientRequest req{.method = "POST", .url = base_ + "/echo/a%2Fb?x=1&y=%20", .body = "payload"};
  req.headers.Set("Host", "team.relay.test");
  // Naming X-Hop in Connection marks it hop-by-hop, so the backend must see it empty.
  req.headers.Set("Connection", "X-Hop");
  req.headers.Set("X-Hop", "stays on this hop");
  auto r = client_.Do(ctx_, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  // The encoded slash and the raw query both survive the proxy: the backend decodes the parameter
  // to a/b and reports the query exactly as sent, %20 included.
  EXPECT_EQ(r->body, "POST a/b x=1&y=%20 payload");
  // The forwarded address is the client's, without its port.
  EXPECT_EQ(r->headers.Get("X-Seen-Forwarded"), "127.0.0.1");
  EXPECT_EQ(r->headers.Get("X-Seen-Host"), "team.relay.test");
  EXPECT_EQ(r->headers.Get("X-Seen-Hop"), "");

  auto streamed = client_.Do(ctx_, {.url = base_ + "/stream"});
  ASSERT_TRUE(streamed) << streamed.error().Text();
  // Four runs of 100000 bytes, a to d, 400,000 bytes in order.
  EXPECT_EQ(streamed->body, std::string(100000, 'a') + std::string(100000, 'b') + std::string(100000, 'c') +
                                std::string(100000, 'd'));
}

TEST_F(Proxy, CarriesUpgrades) {
  auto up = client_.Upgrade(ctx_, {.url = base_ + "/raw"}, "fwk-control");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  ASSERT_TRUE(up->stream);
  for (std::string word : {"one", "two"}) {
    ASSERT_TRUE(up->stream->Write(ctx_, word));
    std::string want = "echo:" + word;
    std::string got(want.size(), '\0');
    ASSERT_TRUE(ReadFull(ctx_, *up->stream, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, want);
  }

  auto ws = WebSocket::Dial(ctx_, client_, "ws" + base_.substr(4) + "/ws");
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_TRUE(ws->Write(ctx_, "through the proxy", true));
  auto back = ws->Read(ctx_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->data, "back:through the proxy");
  EXPECT_TRUE(ws->Close(ctx_));
}

TEST_F(Proxy, AnswersBadGatewayWhenTheBackendIsGone) {
  // With the backend stopped the proxy still answers, so Do succeeds and carries a 502.
  backend_->Stop();
  auto r = client_.Do(ctx_, {.url = base_ + "/echo/x"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 502);
}

}  // namespace
}  // namespace fwk::net
