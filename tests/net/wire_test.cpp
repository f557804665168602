/*
 * Checks that internal::Reader frames HTTP/1.1 responses read over a Unix socketpair. Each body
 * must end exactly at its Content-Length or at the zero-size chunk, so a second response on the
 * same connection still arrives whole, whatever the arrival cuts and the caller's buffer size. A
 * body shorter than its declared length must fail with kClosed once the peer closes.
 */
#include "net/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "net/stream.h"

namespace fwk::net::internal {
namespace {

using namespace std::chrono_literals;

// Two answers on one connection, sent in the given cuts (a pause between
// them, so that they arrive apart), read back with a buffer of `room`
// bytes: each body whole, nothing of the second taken by the first.
TEST(Reader, BodiesOfDeclaredLengthEndWhereTheyDeclare) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // `head` is the offset where the first body starts, so cuts such as head + 5 fall inside "hello
  // world".
  const size_t head = wire.find("hello");
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where the writer pauses
    size_t room;
  } cases[] = {
      {"all at once, large buffer", {}, 4096},
      {"all at once, 3-byte buffer", {}, 3},
      {"head alone, then the body in pieces", {head, head + 4, head + 9}, 4096},
      {"head with part of the body", {head + 5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto ours = SocketStream(fds[0]);
    auto theirs = SocketStream(fds[1]);
    // The 20 ms pauses make each piece arrive on its own, so the reader has to cope with a head or
    // body split across reads.
    std::thread writer([&] {
      size_t from = 0;
      for (size_t cut : c.cuts) {
        (void)theirs->Write(Context::Background(), std::string_view(wire).substr(from, cut - from));
        std::this_thread::sleep_for(20ms);
        from = cut;
      }
      (void)theirs->Write(Context::Background(), std::string_view(wire).substr(from));
    });
    Context ctx = Context::Background().WithTimeout(10s);
    Reader reader(*ours);
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      auto h = reader.ReadResponseHead(ctx, 8192, false);
      ASSERT_TRUE(h) << h.error().Text();
      std::string body;
      std::vector<uint8_t> buf(c.room);
      // Reading stops at BodyDone, or at a 0-byte read so that a framing bug ends the loop instead
      // of hanging it.
      while (!reader.BodyDone()) {
        auto n = reader.ReadBody(ctx, buf);
        ASSERT_TRUE(n) << n.error().Text();
        if (*n == 0) break;
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      bodies.push_back(body);
    }
    writer.join();
    EXPECT_EQ(bodies, (std::vector<std::string>{"hello world", "abcde"}));
    // With nothing left buffered after two responses, neither body took bytes beyond its end or
    // left any behind.
    EXPECT_EQ(reader.TakeBuffered(), "");
  }
}

TEST(Reader, ADeclaredBodyCutShortFails) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ours = SocketStream(fds[0]);
  auto theirs = SocketStream(fds[1]);
  // The head declares 10 bytes but only 3 follow before the close.
  ASSERT_TRUE(theirs->Write(Context::Background(), std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")));
  theirs->Close();
  Context ctx = Context::Background().WithTimeout(10s);
  Reader reader(*ours);
  ASSERT_TRUE(reader.ReadResponseHead(ctx, 8192, false));
  uint8_t buf[64];
  // The first ReadBody returns the 3 bytes that are there; the next one hits end of stream with 7
  // bytes still owed.
  auto n = reader.ReadBody(ctx, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abc");
  auto rest = reader.ReadBody(ctx, buf);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(kClosed)) << rest.error().Text();
  // A body cut short is never reported as done.
  EXPECT_FALSE(reader.BodyDone());
}

}  // namespace
}  // namespace fwk::net::internal
