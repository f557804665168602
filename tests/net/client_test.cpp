#include "net/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/signal.h"
#include "helpers.h"
#include "net/http.h"
#include "net/listener.h"
#include "net/router.h"
#include "net/server.h"

namespace fwk::net {
namespace {

using namespace std::chrono_literals;

TEST(Client, ContextCancelWakesABlockedCallWithin100ms) {
  // Set by the handler, so the test cancels only once the request is really blocked on the server
  // rather than still connecting.
  std::atomic<bool> arrived = false;
  Server server([&](Request& req, ResponseWriter& w) {
    arrived = true;
    // Sleeps on the request context far longer than the test lasts, so only the client-side cancel
    // can end the call within the bound.
    req.ctx.Sleep(30s);
    w.Send(200, "late");
  });
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&] { return client.Do(ctx, {.url = "http://" + *address + "/slow"}); });
  // Polls up to 500 times at 10 ms, about five seconds, for the handler to start.
  for (int i = 0; i < 500 && !arrived; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(arrived);
  auto cancelled = Clock::now();
  ctx.Cancel();
  auto r = result.get();
  EXPECT_LT(Clock::now() - cancelled, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
}

TEST(Client, OverallTimeLimitCoversTheWholeRequest) {
  Server server([&](Request& req, ResponseWriter& w) {
    // Sends the status, headers and a first piece of body, then stalls: the 300 ms timeout must
    // still fire while the body is being read, so it limits the whole exchange and not only the
    // wait for headers.
    if (!w.Start(200)) return;
    w.Write(std::string_view("first"));
    req.ctx.Sleep(30s);
  });
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  auto start = Clock::now();
  auto r = client.Do(Context::Background(), {.url = "http://" + *address + "/", .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  // A loose ceiling against a hang; the handler alone would hold the call for thirty seconds.
  EXPECT_LT(Clock::now() - start, 5s);
}

// A server whose handler holds every request until the gate opens, keeping
// count of how many are inside at once and of the connections they came on.
struct Gate {
  // Notified once by the test to release the held requests.
  ChangeSignal open;
  // Requests currently inside the handler, compared against the client's connection limit.
  std::atomic<int> inside = 0;
  std::mutex mu;
  // Distinct remote addresses, so its size is the number of connections the client used; guarded
  // by mu.
  std::set<std::string> peers;
  // Highest value of inside seen so far, updated under mu together with peers.
  int most_inside = 0;

  void operator()(Request& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.insert(req.remote_address);
      most_inside = std::max(most_inside, ++inside);
    }
    // Holds the request until open is notified, its context ends or ten seconds pass; the tests
    // expect requests that arrive after Notify to pass as well.
    open.Wait(0, req.ctx, 10s);
    --inside;
    w.Send(200, "done");
  }
};

TEST(Client, WaitsForASlotOverTheConnectionLimit) {
  Gate gate;
  Server server(std::ref(gate));
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // With one connection per host, the second concurrent call must wait for the first to finish and
  // free its connection.
  Client client({.max_conns_per_host = 1});
  Context ctx = Context::Background().WithTimeout(10s);
  std::string url = "http://" + *address + "/";
  auto first = std::async(std::launch::async, [&] { return client.Do(ctx, {.url = url}); });
  auto second = std::async(std::launch::async, [&] { return client.Do(ctx, {.url = url}); });
  // Waits for the first request to arrive; the extra 200 ms gives the second time to reach the
  // server if the limit failed to hold.
  for (int i = 0; i < 500 && gate.inside == 0; ++i) std::this_thread::sleep_for(10ms);
  // The second request waits in the client; it never reaches the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.inside, 1);
  // A third one with its own short limit gives up while waiting.
  auto third = client.Do(ctx, {.url = url, .timeout = 100ms});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kDeadlineExceeded)) << third.error().Text();
  // Releases the first request; the second then reuses its connection, so most_inside stays at 1
  // and peers holds a single address.
  gate.open.Notify();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.most_inside, 1);
  EXPECT_EQ(gate.peers.size(), 1u);  // both on the one connection
}

TEST(Client, OpensConnectionsUpToTheLimit) {
  Gate gate;
  Server server(std::ref(gate));
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // Twenty concurrent calls against a limit of sixteen: sixteen connections open at once and the
  // other four wait.
  Client client({.max_conns_per_host = 16});
  Context ctx = Context::Background().WithTimeout(10s);
  std::vector<std::future<Result<ClientResponse>>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client.Do(ctx, {.url = "http://" + *address + "/"}); }));
  }
  for (int i = 0; i < 500 && gate.inside < 16; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.inside, 16);
  gate.open.Notify();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.most_inside, 16);
  // All twenty succeed over exactly sixteen distinct connections, so the four waiting calls reused
  // freed ones.
  EXPECT_EQ(gate.peers.size(), 16u);
}

// A one-connection server made by hand, to watch what the client does with
// the connection after the answer.
TEST(Client, ClosesIdleConnectionsAfterTheIdleTimeout) {
  auto listener = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string address = listener->Address();
  Context ctx = Context::Background().WithTimeout(10s);
  // Acts as a one-request HTTP server: reads the request head, answers with a two-byte body, then
  // measures how long the client keeps the idle connection before closing it.
  auto server = std::async(std::launch::async, [&]() -> Result<Clock::duration> {
    auto conn = listener->Accept(ctx);
    if (!conn) return Fail(conn.error());
    auto stream = SocketStream(conn->first);
    std::string request;
    uint8_t buf[4096];
    // Reads until "\r\n\r\n", the end of a request head; the client's GET has no body, so nothing
    // follows it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = stream->ReadSome(ctx, buf);
      if (!n || *n == 0) return Fail("request cut short");
      request.append(reinterpret_cast<char*>(buf), *n);
    }
    if (auto s = stream->Write(ctx, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); !s) return Fail(s.error());
    auto answered = Clock::now();
    // Blocks until the client closes; a zero-byte read is the end of stream, and anything else
    // fails the case.
    auto n = stream->ReadSome(ctx, buf);  // the client's close
    if (!n || *n != 0) return Fail("expected the end of the stream");
    return Clock::now() - answered;
  });
  Client client({.idle_timeout = 200ms});
  auto r = client.Do(ctx, {.url = "http://" + address + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  auto idle = server.get();
  ASSERT_TRUE(idle) << idle.error().Text();
  // 150 ms leaves slack under the 200 ms idle timeout for timer granularity; the upper bound
  // catches a client that never closes.
  EXPECT_GE(*idle, 150ms);
  EXPECT_LT(*idle, 5s);
}

TEST(Client, BodyLimitsCutOrFail) {
  Router router;
  router.Handle("GET", "/ok/{n}", [](Request& req, ResponseWriter& w) {
    w.Send(200, std::string(std::stoul(req.Param("n")), 'x'));
  });
  router.Handle("GET", "/chunked/{n}", [](Request& req, ResponseWriter& w) {
    if (!w.Start(200)) return;
    w.Write(std::string(std::stoul(req.Param("n")), 'x'));
  });
  router.Handle("GET", "/error/{n}", [](Request& req, ResponseWriter& w) {
    w.Send(500, std::string(std::stoul(req.Param("n")), 'e'));
  });
  Server server(router);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithTimeout(20s);
  // 2 << 20 is 2,097,152 bytes, 2 MiB, used as max_body in every case.
  const uint64_t mib2 = 2 << 20;
  // Each case gives whether overflow should fail the call, the body size expected, whether it is
  // marked truncated, and whether Do should fail with kBodyTooLarge.
  struct Case {
    std::string path;
    bool fail;
    size_t want_size;
    bool truncated;
    bool error;
  } cases[] = {
      {"/ok/2097152", false, mib2, false, false},  // exactly the limit
      {"/ok/2097153", false, mib2, true, false},
      {"/ok/3000000", true, 0, false, true},  // refused from its length
      {"/chunked/2097152", false, mib2, false, false},
      {"/chunked/3000000", false, mib2, true, false},
      {"/chunked/3000000", true, 0, false, true},
      {"/error/8192", false, 8192, false, false},
      {"/error/10000", false, 8192, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.fail ? " fail" : " cut"));
    // Without fail_on_overflow, bodies over max_body come back cut to exactly mib2 and marked
    // truncated; with it, the calls fail. Error statuses use the smaller max_error_body, so a 500
    // with 10000 bytes is cut to 8192.
    auto r = client.Do(ctx, {.url = "http://" + *address + c.path, .max_body = mib2, .max_error_body = 8192,
                             .fail_on_overflow = c.fail});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kBodyTooLarge)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.size(), c.want_size);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  // The connections that were cut are not reused by mistake.
  auto after = client.Do(ctx, {.url = "http://" + *address + "/ok/5"});
  ASSERT_TRUE(after);
  // Five x characters show the next answer is read cleanly, with no left-over bytes from the cut
  // bodies.
  EXPECT_EQ(after->body, "xxxxx");
}

TEST(Client, FollowsRedirectsOnlyWhenAsked) {
  Router router;
  router.Handle("POST", "/a", [](Request&, ResponseWriter& w) {
    w.Header().Set("Location", "/b");
    // A 303 sends the client to /b; the followed call checks that the method became GET.
    w.Send(303, "");
  });
  router.Handle("GET", "/b", [](Request& req, ResponseWriter& w) { w.Send(200, "b " + req.method + req.body); });
  router.Handle("GET", "/loop", [](Request&, ResponseWriter& w) {
    w.Header().Set("Location", "/loop");
    w.Send(302, "");
  });
  Server server(router);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithTimeout(10s);
  std::string base = "http://" + *address;
  auto plain = client.Do(ctx, {.method = "POST", .url = base + "/a", .body = "x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 303);
  auto followed = client.Do(ctx, {.method = "POST", .url = base + "/a", .body = "x", .max_redirects = 2});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  // "b " plus the method and an empty body: the redirected request is a GET with no body, and url
  // reports where the client ended up.
  EXPECT_EQ(followed->body, "b GET");
  EXPECT_EQ(followed->url, base + "/b");
  // /loop points at itself, so a limit of three runs out and Do fails with kTooManyRedirects.
  auto loop = client.Do(ctx, {.url = base + "/loop", .max_redirects = 3});
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(kTooManyRedirects));
}

TEST(Client, RetriesOnceWhenAKeptConnectionWasClosed) {
  // The server closes each connection after answering without saying so.
  auto listener = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  Context ctx = Context::Background().WithTimeout(10s);
  std::atomic<int> served = 0;
  // Accepts two connections in turn. The first is answered once, then left without an answer to
  // the client's next request, so that request can only succeed if it is sent again on a new
  // connection, which the second accept answers.
  std::jthread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto conn = listener->Accept(ctx);
      if (!conn) return;
      auto stream = SocketStream(conn->first);
      uint8_t buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = stream->ReadSome(ctx, buf);
        if (!n || *n == 0) break;
        request.append(reinterpret_cast<char*>(buf), *n);
      }
      ++served;
      stream->Write(ctx, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Keeps the first connection open until the client's next request
      // comes in, then drops it unanswered.
      if (i == 0) stream->ReadSome(ctx, buf);
    }
  });
  Client client;
  std::string url = "http://" + listener->Address() + "/";
  ASSERT_TRUE(client.Do(ctx, {.url = url}));
  // Goes out first on the kept connection, which the server reads and then drops; the client must
  // retry once on a new one.
  auto second = client.Do(ctx, {.url = url});
  ASSERT_TRUE(second) << second.error().Text();
  // The server counts before it answers, and has finished once joined.
  server.join();
  // served counts one answered request per accepted connection.
  EXPECT_EQ(served, 2);
}

TEST(Client, ResolvesNamesThroughTheSystem) {
  Server server([](Request&, ResponseWriter& w) { w.Send(200, "by name"); });
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  auto port = address->substr(address->rfind(':'));
  auto r = client.Do(Context::Background().WithTimeout(10s), {.url = "http://localhost" + port + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "by name");
}

TEST(Client, RefusesHeaderInjection) {
  Client client;
  Context ctx = Context::Background().WithTimeout(5s);
  ClientRequest req{.url = "http://127.0.0.1:9/"};
  // The value carries CR LF, which would start a new header line if written as is, so Do must
  // fail.
  req.headers.Set("X-Evil", "a\r\nInjected: yes");
  EXPECT_FALSE(client.Do(ctx, req));
  // A method containing a space would break the request line, so this call must fail too.
  EXPECT_FALSE(client.Do(ctx, {.method = "GET X", .url = "http://127.0.0.1:9/"}));
}

}  // namespace
}  // namespace fwk::net
