// A connection over the team network as a stream: bytes in any cut arrive
// whole and in order, and only a sealed end ends it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "mesh/datastream.h"

namespace fwk::mesh {
namespace {

using namespace testing;

struct Ends {
  std::unique_ptr<net::Stream> a, b;
  std::shared_ptr<net::Stream> wire_a, wire_b;  // the links under them
  std::atomic<int> gone_a = 0, gone_b = 0;
};

// Two data streams over a socketpair, after a real handshake.
std::unique_ptr<Ends> Connect() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  std::shared_ptr<net::Stream> wa = net::SocketStream(fds[0], "a"), wb = net::SocketStream(fds[1], "b");
  auto ra = std::make_unique<FrameReader>(*wa);
  auto rb = std::make_unique<FrameReader>(*wb);
  auto server = crypto::GenerateKeyPair();
  auto client = crypto::GenerateKeyPair();
  Result<ResponderResult> responder = Fail("not run");
  std::thread t([&] {
    responder = ResponderHandshake(Limit(), *wb, *rb, server, "test", [](const crypto::PublicKey&) { return Status(); });
  });
  auto initiator = InitiatorHandshake(Limit(), *wa, *ra, client, server.public_key, "test");
  t.join();
  if (!initiator || !responder) return nullptr;
  auto e = std::make_unique<Ends>();
  e->wire_a = wa;
  e->wire_b = wb;
  e->a = DataStream({wa, std::move(ra), std::move(*initiator)}, "100.64.0.2:7700", [p = e.get()] { ++p->gone_a; });
  e->b = DataStream({wb, std::move(rb), std::move(responder->transport)}, "100.64.0.1:40000", [p = e.get()] { ++p->gone_b; });
  return e;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 65519) % 251);
  return s;
}

TEST(DataStream, BytesArriveWholeInEveryCut) {
  constexpr size_t kFrame = crypto::kNoiseMaxPayload;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // one WriteV
    size_t read_buffer;
  };
  const Case cases[] = {
      {"a head, a body across frames, a tail; small reads", {100, 200000, 3}, 4096},
      {"one large piece; reads of several frames", {1 << 20}, 1 << 20},
      {"pieces on frame boundaries; reads of one frame", {kFrame, kFrame + 1, 1}, kFrame},
      {"many tiny pieces; tiny reads", std::vector<size_t>(1000, 1), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Connect();
    ASSERT_TRUE(e);
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    std::string sent = Pattern(total);
    std::thread writer([&] {
      std::vector<ByteView> views;
      size_t at = 0;
      for (size_t n : c.pieces) views.push_back(AsBytes(sent).subspan(at, n)), at += n;
      EXPECT_TRUE(e->a->WriteV(Limit(), views));
      e->a->CloseWrite();
    });
    std::string got;
    std::vector<uint8_t> buf(c.read_buffer);
    for (;;) {
      auto n = e->b->ReadSome(Limit(), buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(e->b->ReadSome(Limit(), buf).value_or(1), 0u) << "the end stays the end";
    // The other direction still carries an answer.
    ASSERT_TRUE(e->b->Write(Limit(), std::string_view("done")));
    e->b->CloseWrite();
    EXPECT_EQ(ReadToEnd(Limit(), *e->a).value_or(""), "done");
  }
}

TEST(DataStream, OnlyASealedEndEndsIt) {
  {
    // Dropping a stream sends its end, and says so once.
    auto e = Connect();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->a->Write(Limit(), std::string_view("last words")));
    e->a.reset();
    EXPECT_EQ(e->gone_a, 1);
    EXPECT_EQ(ReadToEnd(Limit(), *e->b).value_or("?"), "last words");
  }
  {
    // A link cut without the end is an error, not a short stream.
    auto e = Connect();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->a->Write(Limit(), std::string_view("cut")));
    e->wire_a->CloseWrite();
    auto got = ReadToEnd(Limit(), *e->b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::kClosed)) << got.error().Text();
  }
  {
    // So is a frame that was changed or made up on the way.
    auto e = Connect();
    ASSERT_TRUE(e);
    uint8_t forged[2 + 20] = {0, 20};
    ASSERT_TRUE(e->wire_a->Write(Limit(), ByteView(forged, sizeof forged)));
    auto got = ReadToEnd(Limit(), *e->b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(crypto::kAuthFailed)) << got.error().Text();
  }
}

}  // namespace
}  // namespace fwk::mesh
