/*
 * Tests the HTTP server and router through real sockets: TCP, Unix and handed-in connections,
 * routing and parameter decoding, long polls ended by a change, a departing client or Stop,
 * streamed and upgraded responses, malformed input, the header time limit, half-closed clients,
 * connection limits and keep-alive. Most cases use the Client. Cases that need exact or broken
 * bytes go through RawExchange, which writes raw bytes, may half-close, and reads until the server
 * closes. LongPoll waits on a ChangeSignal bound to the client's hangup and records when it ended.
 * Idle holds raw connections and counts how many the server has closed.
 */
#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/signal.h"
#include "helpers.h"
#include "net/client.h"
#include "net/router.h"
#include "support/files.h"

namespace fwk::net {
namespace {

using namespace std::chrono_literals;
using testing::RawExchange;
using testing::RawReply;

// Tells who asked, with what.
void Echo(Request& req, ResponseWriter& w) {
  // X-Remote lets tests see the peer address the server recorded for the connection.
  w.Header().Set("X-Remote", req.remote_address);
  // Method, path and body joined by spaces, so a request with no body ends in a trailing space.
  w.Send(200, req.method + " " + req.path + " " + req.body);
}

TEST(Server, AnswersOnTcpUnixAndHandedInSockets) {
  support::TempDir dir;
  Server server(Echo);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address) << address.error().Text();
  std::string sock = (dir.path / "api.sock").string();
  // Mode 0600 is applied to the socket file; the stat checks confirm both the file type and the
  // exact permission bits.
  ASSERT_TRUE(server.ListenUnix(sock, 0600));
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Context ctx = Context::Background().WithTimeout(10s);
  {
    Client client;
    auto r = client.Do(ctx, {.method = "POST", .url = "http://" + *address + "/tcp", .body = "hi"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "POST /tcp hi");
    EXPECT_TRUE(r->headers.Get("X-Remote").starts_with("127.0.0.1:"));
  }
  {
    Client client({.unix_socket = sock});
    // The connection goes to the socket path; the URL supplies the request path.
    auto r = client.Do(ctx, {.url = "http://fwkd/unix"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "GET /unix ");
  }
  {
    // Another network hands over a connection known by the caller's address
    // there; the dialer gives the client the other end.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The second argument is the remote address the server reports for this connection, which Echo
    // returns in X-Remote.
    ASSERT_TRUE(server.ServeConn(SocketStream(fds[1], "100.64.0.2:41234")));
    std::atomic<int> dials = 0;
    // Returns the other end of the socket pair on the first dial only and fails any later dial, so
    // the second request in the loop proves the connection was kept and reused.
    Client client({.dialer = [&](const Context&, const std::string& address) -> Result<std::unique_ptr<Stream>> {
      EXPECT_EQ(address, "100.64.0.1:7700");
      if (dials++ > 0) return Fail("only one connection here");
      return SocketStream(fds[0], address);
    }});
    for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
      auto r = client.Do(ctx, {.url = "http://100.64.0.1:7700/peer"});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "GET /peer ");
      EXPECT_EQ(r->headers.Get("X-Remote"), "100.64.0.2:41234");
    }
  }
}

TEST(Server, UnixListenerLeavesOtherFilesAlone) {
  support::TempDir dir;
  std::string path = (dir.path / "not-a-socket").string();
  ASSERT_TRUE(WriteFileAtomic(path, "keep me"));
  Server server(Echo);
  // ListenUnix refuses a path holding a regular file rather than replacing it, and the file keeps
  // its contents.
  EXPECT_FALSE(server.ListenUnix(path, 0600));
  EXPECT_EQ(ReadFile(path).value(), "keep me");
}

TEST(Router, MatchesMethodsAndDecodesParamsPerSegment) {
  Router router;
  router.Handle("GET", "/v1/items/{id}", [](Request& req, ResponseWriter& w) { w.Send(200, "item " + req.Param("id")); });
  router.Handle("GET", "/v1/items/special", [](Request&, ResponseWriter& w) { w.Send(200, "special"); });
  router.Handle("DELETE", "/v1/items/{id}", [](Request& req, ResponseWriter& w) { w.Send(200, "gone " + req.Param("id")); });
  router.Handle("GET", "/files/{rest...}", [](Request& req, ResponseWriter& w) { w.Send(200, "file " + req.Param("rest")); });
  router.Handle("", "/any", [](Request& req, ResponseWriter& w) { w.Send(200, "any " + req.method + " " + req.Query("q")); });
  Server server(router);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithTimeout(10s);
  // Decoding is per segment: a%2Fb stays one segment and matches {id}, while /a/b is two segments
  // and gets 404. sp%65cial decodes to the literal special route. HEAD is served by the GET route
  // with an empty body. A known path with an unregistered method gets 405, with Allow listing the
  // registered methods sorted. {rest...} takes the remaining segments, decoding each, and a + in
  // the query becomes a space.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/items/a%2Fb", 200, "item a/b"},
      {"GET", "/v1/items/special", 200, "special"},
      {"GET", "/v1/items/sp%65cial", 200, "special"},
      {"DELETE", "/v1/items/x%20y", 200, "gone x y"},
      {"HEAD", "/v1/items/x", 200, ""},
      {"GET", "/v1/items/a/b", 404, "not found\n"},
      {"PUT", "/v1/items/x", 405, "method not allowed\n"},
      {"GET", "/files/a/b%2Fc/d", 200, "file a/b/c/d"},
      {"PATCH", "/any?q=a+b", 200, "any PATCH a b"},
      {"GET", "/nothing", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.Do(ctx, {.method = c.method, .url = "http://" + *address + c.target});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(r->headers.Get("Allow"), "DELETE, GET");
    }
  }
}

// A long poll as the local API does it: wait on the change signal with the
// request's context.
struct LongPoll {
  ChangeSignal signal;
  std::atomic<bool> waiting = false;
  std::promise<Clock::time_point> ended;

  void operator()(Request& req, ResponseWriter& w) {
    // Generation is read before waiting is set, so a Notify sent after AwaitWaiting sees waiting
    // is later than seen and cannot be missed.
    uint64_t seen = signal.Generation();
    waiting = true;
    // Waits on until_hangup rather than ctx, so the wait ends when the client goes away; the 25 s
    // cap is longer than the tests' own limits.
    bool changed = signal.Wait(seen, req.until_hangup, 25s);
    // A promise takes a single value, so each LongPoll serves one request.
    ended.set_value(Clock::now());
    w.Send(200, changed ? "changed" : "no change");
  }
  void AwaitWaiting() {
    for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST(Server, LongPollAnswersAChange) {
  LongPoll poll;
  Server server(std::ref(poll));
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  auto result = std::async(std::launch::async, [&] {
    return client.Do(Context::Background().WithTimeout(10s), {.url = "http://" + *address + "/events"});
  });
  poll.AwaitWaiting();
  poll.signal.Notify();
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "changed");
}

TEST(Server, LongPollStopsWithin100msWhenTheClientGoesAway) {
  LongPoll poll;
  Server server(std::ref(poll));
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&] { return client.Do(ctx, {.url = "http://" + *address + "/events"}); });
  poll.AwaitWaiting();
  auto cancelled = Clock::now();
  ctx.Cancel();
  auto r = result.get();
  auto client_back = Clock::now();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  // Both the client's return and the end of the handler's wait must follow the cancel within 100
  // ms.
  EXPECT_LT(client_back - cancelled, 100ms);
  auto handler_end = poll.ended.get_future();
  ASSERT_EQ(handler_end.wait_for(5s), std::future_status::ready);
  EXPECT_LT(handler_end.get() - cancelled, 100ms);
}

TEST(Server, StopEndsLongPollsWithin100msAndJoins) {
  LongPoll poll;
  auto server = std::make_unique<Server>(std::ref(poll));
  auto address = server->ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  auto result = std::async(std::launch::async, [&] {
    return client.Do(Context::Background().WithTimeout(10s), {.url = "http://" + *address + "/events"});
  });
  poll.AwaitWaiting();
  auto stopping = Clock::now();
  // Stop must end the waiting handler and join it before it returns.
  server->Stop();
  auto stopped = Clock::now();
  auto handler_end = poll.ended.get_future();
  // A zero wait already finding the value ready shows the handler finished before Stop returned.
  ASSERT_EQ(handler_end.wait_for(0s), std::future_status::ready);  // joined by Stop
  EXPECT_LT(handler_end.get() - stopping, 100ms);
  EXPECT_LT(stopped - stopping, 1s);
  // The request that was waiting gets no successful answer.
  EXPECT_FALSE(result.get());
  // Nothing listens any more.
  EXPECT_FALSE(client.Do(Context::Background().WithTimeout(2s), {.url = "http://" + *address + "/events"}));
}

TEST(Server, StreamsResponses) {
  // 1 << 20 is 1,048,576 bytes; three pieces make 3 MiB.
  const std::string piece(1 << 20, 'p');
  Router router;
  router.Handle("GET", "/sized", [&](Request&, ResponseWriter& w) {
    // Declares the total length up front; the /short route shows that the client holds the server
    // to it.
    if (!w.Start(200, 3 * piece.size())) return;
    for (int i = 0; i < 3; ++i) {
      if (!w.Write(std::string_view(piece))) return;
    }
  });
  router.Handle("GET", "/chunked", [&](Request&, ResponseWriter& w) {
    if (!w.Start(200)) return;
    for (int i = 0; i < 3; ++i) {
      if (!w.Write(std::string_view(piece))) return;
    }
    w.Finish();
  });
  router.Handle("GET", "/short", [&](Request&, ResponseWriter& w) {
    // Promises more than it sends: the client must not take it as whole.
    if (!w.Start(200, 10)) return;
    w.Write(std::string_view("abc"));
  });
  Server server(router);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Client client;
  Context ctx = Context::Background().WithTimeout(20s);
  for (std::string path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    // With stream set, Do hands back a reader and leaves the body to be read; a zero-byte read
    // marks its end.
    auto r = client.Do(ctx, {.url = "http://" + *address + path, .stream = true});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->reader);
    std::string got;
    std::vector<uint8_t> buf(100000);
    for (;;) {
      auto n = r->reader->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got.size(), 3 * piece.size());
    EXPECT_EQ(got, piece + piece + piece);
  }
  auto r = client.Do(ctx, {.url = "http://" + *address + "/short"});
  ASSERT_FALSE(r);
  // Only 3 of the 10 promised bytes arrive, so the client reports kClosed rather than a short
  // body.
  EXPECT_TRUE(r.error().Is(kClosed)) << r.error().Text();
}

TEST(Server, UpgradeHandsTheRawStreamBothWays) {
  Router router;
  router.Handle("GET", "/control", [](Request& req, ResponseWriter& w) {
    // Any protocol other than fwk-control gets a plain 400, which the refused case relies on.
    if (req.headers.Get("Upgrade") != "fwk-control") {
      w.Send(400, "want an upgrade\n");
      return;
    }
    auto stream = w.Upgrade("fwk-control");
    if (!stream) return;
    // Reads what the client sent right behind its request, then answers.
    uint8_t hello[5];
    // ReadFull waits for exactly five bytes, so bytes that came in with the request head must be
    // handed over with the stream.
    if (!ReadFull(req.ctx, **stream, hello)) return;
    (*stream)->Write(req.ctx, "got " + std::string(reinterpret_cast<char*>(hello), 5));
    uint8_t more[3];
    if (!ReadFull(req.ctx, **stream, more)) return;
    (*stream)->Write(req.ctx, std::string_view(reinterpret_cast<char*>(more), 3));
  });
  Server server(router);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Context ctx = Context::Background().WithTimeout(10s);

  // Bytes sent in the same write as the request reach the handler.
  auto raw = RawExchange(*address,
                         "GET /control HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: fwk-control\r\n\r\n"
                         "helloabc",
                         false);
  // The handler splits the eight bytes after the head into five and three, and both answers arrive
  // after the 101 head.
  EXPECT_TRUE(raw.text.starts_with("HTTP/1.1 101 ")) << raw.text;
  EXPECT_TRUE(raw.text.ends_with("\r\n\r\ngot helloabc")) << raw.text;

  Client client;
  auto up = client.Upgrade(ctx, {.method = "GET", .url = "http://" + *address + "/control"}, "fwk-control");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  ASSERT_TRUE(up->stream);
  ASSERT_TRUE(up->stream->Write(ctx, "hello"));
  uint8_t reply[9];
  ASSERT_TRUE(ReadFull(ctx, *up->stream, reply));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 9), "got hello");
  ASSERT_TRUE(up->stream->Write(ctx, "xyz"));
  uint8_t echo[3];
  ASSERT_TRUE(ReadFull(ctx, *up->stream, echo));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(echo), 3), "xyz");

  // A refused upgrade comes back as an ordinary response.
  auto refused = client.Upgrade(ctx, {.url = "http://" + *address + "/control"}, "other");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->response.status, 400);
  // With no 101 status there is no stream.
  EXPECT_FALSE(refused->stream);
}

TEST(Server, BadInputGetsA4xxOrACloseNeverAHang) {
  std::atomic<int> handled = 0;
  Server server([&](Request&, ResponseWriter& w) {
    ++handled;
    w.Send(200, "ok");
  });
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // One header line of 100 KiB, which must draw 431.
  const std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  // Declares 2,000,000 bytes and sends only 4096, so the 413 must come from the declared length
  // alone.
  const std::string long_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(4096, 'b');
  // A 0x8000-byte chunk, then one announcing 0x100000 bytes (1,048,576) of which only 8192 are
  // sent; the running size passes the server's limit before the body ends.
  const std::string long_chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string("8000\r\n") + std::string(0x8000, 'c') + "\r\n" + "100000\r\n" +
                                   std::string(8192, 'c');
  struct Case {
    std::string name, bytes;
    int status;  // 0: any 4xx, or closed without an answer
  } cases[] = {
      {"bad request line", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"control character in a field", "GET / HTTP/1.1\r\nHost: x\x01y\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad target escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"oversized headers", big_header, 431},
      {"declared body over the limit", long_body, 413},
      {"chunked body over the limit", long_chunked, 413},
      {"truncated chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0},
      {"truncated fixed body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"truncated head", "GET / HTTP/1.1\r\nHost:", 0},
  };
  // Each exchange half-closes after sending, and every case must end in a close within four
  // seconds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto reply = RawExchange(*address, c.bytes, true);
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(Clock::now() - start, 4s);
    // A zero status accepts either silence or any 4xx reply.
    if (c.status != 0) {
      EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.text.substr(0, 80);
    } else if (!reply.text.empty()) {
      EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 4")) << reply.text.substr(0, 80);
    }
  }
  // None of the bad requests may reach the handler.
  EXPECT_EQ(handled, 0);
  // And it still serves.
  auto ok = RawExchange(*address, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
  EXPECT_TRUE(ok.text.starts_with("HTTP/1.1 200 ")) << ok.text;
}

TEST(Server, ReadHeaderTimeLimitClosesSilentClients) {
  Server server(Echo, {.read_header_timeout = 200ms});
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // First nothing, then an unfinished head; each must be closed without an answer once the 200 ms
  // limit passes, with 150 ms as the lower bound for timer slack.
  for (std::string sent : {"", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(sent);
    auto start = Clock::now();
    auto reply = RawExchange(*address, sent, false, 10s);
    auto took = Clock::now() - start;
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.text, "");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
  }
}

// nc -N and some libraries send a whole request and then shut their sending
// side: the answer still comes, whatever the handler waits on.
TEST(Server, WholeRequestThenHalfCloseIsAnswered) {
  struct Case {
    std::string name;
    Handler handler;
  } cases[] = {
      {"at once", Echo},
      {"after work bound to the request",
       [](Request& req, ResponseWriter& w) {
         // Sleep returns true when the full 300 ms passed, so "worked" shows a half-close does not
         // cancel the request context.
         bool whole = req.ctx.Sleep(300ms);
         w.Send(200, whole ? "worked" : "cut short");
       }},
      {"streamed after work",
       [](Request& req, ResponseWriter& w) {
         req.ctx.Sleep(300ms);
         w.Start(200, 8);
         w.Write(std::string_view("stream"));
         w.Write(std::string_view("ed"));
       }},
      // A long poll may end early, but answers.
      {"long poll", [poll = std::make_shared<LongPoll>()](Request& req, ResponseWriter& w) { (*poll)(req, w); }},
  };
  const std::string want[] = {"POST /x hi", "worked", "streamed", "no change"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Server server(cases[i].handler);
    auto address = server.ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(address);
    // 30 s covers a long poll that waits its full 25 s.
    auto reply = RawExchange(*address, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", true, 30s);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 200 ")) << reply.text;
    EXPECT_TRUE(reply.text.ends_with("\r\n\r\n" + want[i])) << reply.text;
    EXPECT_TRUE(reply.closed);
  }
}

// Raw connections that stay open until the server closes them.
struct Idle {
  std::vector<std::unique_ptr<Stream>> conns;

  void Open(const std::string& address, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto fd = DialTcp(Context::Background().WithTimeout(10s), address);
      ASSERT_TRUE(fd) << fd.error().Text();
      conns.push_back(SocketStream(*fd));
    }
  }
  // How many the server has closed; each check waits at most `wait`.
  size_t Closed(Clock::duration wait = 10ms) {
    size_t closed = 0;
    for (auto& c : conns) {
      uint8_t b[64];
      auto n = c->ReadSome(Context::Background().WithTimeout(wait), b);
      // A zero-byte read is the server's close, and any error other than the short deadline counts
      // too; a deadline means the connection is still open.
      if ((n && *n == 0) || (!n && !n.error().Is(kDeadlineExceeded))) ++closed;
    }
    return closed;
  }
};

TEST(Server, SilentClientsMakeRoomForRealOnes) {
  constexpr size_t kMax = 8;
  // The header limit is far beyond the test: only the connection limit can
  // let the real client in.
  Server server(Echo, {.read_header_timeout = 300s, .max_connections = kMax});
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  Idle idle;
  idle.Open(*address, 40);
  // And some that trickle a head that never ends.
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(idle.conns[i]->Write(Context::Background().WithTimeout(5s), "GET / HT"));
  for (int round = 0; round < 3; ++round) {
    Client client;
    auto r = client.Do(Context::Background().WithTimeout(30s), {.method = "POST", .url = "http://" + *address + "/real", .body = "hi"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "POST /real hi");
  }
  // Of 40 held connections at most kMax may stay open, so at least 32 were closed to let the three
  // real clients in.
  EXPECT_GE(idle.Closed(), idle.conns.size() - kMax);
}

TEST(Server, NewcomersAreTurnedAwayWhileEveryConnectionIsInARequest) {
  std::promise<void> release;
  // Shared so both handler threads can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside = 0;
  Server server(
      [&](Request& req, ResponseWriter& w) {
        ++inside;
        released.wait();
        w.Send(200, "done " + req.path);
      },
      {.max_connections = 2});
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  std::vector<std::future<RawReply>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::async(std::launch::async, [&] {
      return RawExchange(*address, "GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 30s);
    }));
  }
  // Up to ten seconds for both handlers to be inside.
  for (int i = 0; i < 1000 && inside < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inside, 2);
  // With both places held by requests in progress, a newcomer is closed without any reply.
  auto turned = RawExchange(*address, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n", false, 10s);
  EXPECT_TRUE(turned.closed);
  EXPECT_EQ(turned.text, "");
  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b.get().text.ends_with("done /busy"));
  // Room again, once the finished connections have let go of their places.
  RawReply later;
  // Retries every 10 ms, up to 500 times, because finished connections give up their places only
  // after their answers are sent.
  for (int i = 0; i < 500 && !later.text.ends_with("done /later"); ++i) {
    later = RawExchange(*address, "GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 10s);
    if (later.text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(later.text.ends_with("done /later")) << later.text;
}

TEST(Server, KeepsConnectionsAliveAndAnswersHead) {
  Server server(Echo);
  auto address = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(address);
  // Two pipelined requests on one connection, the second asking to close.
  auto reply = RawExchange(*address,
                           "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                           "HEAD /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           false);
  EXPECT_TRUE(reply.closed);
  // Searching from offset 1 skips the first status line, finding the HEAD answer.
  auto second = reply.text.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("GET /one "), std::string::npos);
  std::string head = reply.text.substr(second);
  // "HEAD /two " is ten bytes, the body Echo would send; a HEAD reports that length but sends no
  // body.
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // no body after a HEAD
}

}  // namespace
}  // namespace fwk::net
