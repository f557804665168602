// The tunnel's two framings: binary where both ends speak it, the JSON
// messages where either does not; and what the binary framing's credit buys:
// a member that stops reading holds up its own stream only, and the relay
// holds no more of it than the window.
#include <gtest/gtest.h>

#include "helpers.h"
#include "relay/frame.h"

namespace fwk::relayd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(TunnelFrames, ReadBackAsWritten) {
  // Frames are views into their message.
  std::string data_message = relay::EncodeData("s12", AsBytes(std::string_view("\0\1bytes", 7)));
  // The message stays in a named string because the decoded frame's views point into it.
  auto data = relay::DecodeFrame(data_message).value();
  EXPECT_EQ(data.type, relay::FrameType::kData);
  EXPECT_EQ(data.id, "s12");
  EXPECT_EQ(data.payload, std::string_view("\0\1bytes", 7));
  std::string close_message = relay::EncodeClose("s1", 1011, "unreachable");
  auto close = relay::DecodeFrame(close_message).value();
  EXPECT_EQ(close.code, 1011);
  EXPECT_EQ(close.payload, "unreachable");
  // Four distinct byte values make a wrong byte order show up as a different number.
  std::string credit_message = relay::EncodeCredit("s1", 0x01020304);
  auto credit = relay::DecodeFrame(credit_message).value();
  EXPECT_EQ(credit.credit, 0x01020304u);

  // Each malformed message is named for how it is broken, and each must be refused.
  struct Case {
    const char* name;
    std::string message;
  } bad[] = {
      {"empty", ""},
      {"no ID length", std::string(1, '\1')},
      {"ID past the end", std::string("\1\5s1", 4)},
      {"unknown type", std::string("\7\2s1", 4)},
      {"close without a code", std::string("\2\2s1\3", 5)},
      {"credit of 3 bytes", std::string("\3\2s1\0\0\1", 7)},
      {"credit of 5 bytes", std::string("\3\2s1\0\0\0\0\1", 9)},
  };
  for (const auto& c : bad) EXPECT_FALSE(relay::DecodeFrame(c.message)) << c.name;
}

TEST(TunnelFraming, BinaryOnlyWhereBothEndsSpeakIt) {
  ASSERT_EQ(Certs::Get().error, "");
  struct Case {
    const char* name;
    bool relay_offers, host_offers, binary;
  } cases[] = {
      {"both speak it", true, true, true},
      {"a relay without it", false, true, false},
      {"a host without it", true, false, false},
  };
  // Each case builds its own relay, backend, host and member, so the framing each side offers is
  // all that differs.
  for (const auto& c : cases) {
    std::mutex mu;
    size_t binary_frames = 0, json_data = 0;
    Config config = TestConfig();
    config.binary_framing = c.relay_offers;
    // Messages not starting with "{" are binary frames. Among JSON messages only ws_data is
    // counted, since control messages appear in both framings.
    config.tap = [&](const std::string&, bool, std::string_view frame) {
      std::lock_guard lock(mu);
      if (!frame.starts_with("{"))
        ++binary_frames;
      else if (frame.find("\"ws_data\"") != std::string_view::npos)
        ++json_data;
    };
    LocalRelay local(config);
    Backend backend;
    Host host(local.address, backend.address, c.host_offers);
    net::Client member(MemberOptions(local.address));
    ASSERT_TRUE(WaitReachable(member, host.PublicURL())) << c.name;

    auto plain = member.Do(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/bytes?n=300000"});
    ASSERT_TRUE(plain) << c.name;
    EXPECT_TRUE(plain->body == Pattern(300000, 7)) << c.name;

    auto up =
        member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/upgrade"}, "fwk-echo");
    ASSERT_TRUE(up) << c.name << ": " << up.error().Text();
    ASSERT_EQ(up->response.status, 101) << c.name;
    // Several windows' worth each way.
    std::string bytes = Pattern(3 << 20, 5);
    EXPECT_TRUE(Exchange(*up->stream, bytes, bytes.size()) == bytes) << c.name;
    up->stream->Close();

    std::lock_guard lock(mu);
    // With binary framing nothing may travel as JSON ws_data, and without it no binary frame may
    // appear.
    if (c.binary) {
      EXPECT_GT(binary_frames, 0u) << c.name;
      EXPECT_EQ(json_data, 0u) << c.name;
    } else {
      EXPECT_EQ(binary_frames, 0u) << c.name;
      EXPECT_GT(json_data, 0u) << c.name;
    }
  }
}

TEST(TunnelFraming, AStalledReaderHoldsUpOnlyItsOwnStream) {
  ASSERT_EQ(Certs::Get().error, "");
  LocalRelay local;
  Backend backend;
  Host host(local.address, backend.address);
  net::Client member(MemberOptions(local.address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL()));

  auto stalled = member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/flood"}, "x");
  ASSERT_TRUE(stalled) << stalled.error().Text();
  ASSERT_EQ(stalled->response.status, 101);
  // The single byte is the go signal the /flood handler waits for before it writes.
  ASSERT_TRUE(stalled->stream->Write(Context::Background().WithTimeout(10s), std::string_view("g")));
  // The flood fills every buffer on its way and then waits for credit.
  uint64_t flooded = 0;
  // Polls for up to 60 × 500ms = 30s until the backend's count stops changing between two polls,
  // meaning the flood is blocked.
  for (int i = 0; i < 60 && (flooded == 0 || flooded != backend.flooded_); ++i) {
    flooded = backend.flooded_;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(flooded, 0u);
  // The count must still be unchanged, so the flood stays stalled rather than still trickling.
  ASSERT_EQ(flooded, backend.flooded_.load());

  // Another stream on the same tunnel moves many windows meanwhile.
  auto up = member.Upgrade(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/upgrade"}, "echo");
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(up->response.status, 101);
  // 16 MiB crosses the same tunnel while the first stream is still stalled.
  std::string bytes = Pattern(16 << 20, 9);
  EXPECT_TRUE(Exchange(*up->stream, bytes, bytes.size()) == bytes);
  auto hello = member.Do(Context::Background().WithTimeout(20s), {.url = host.PublicURL() + "/hello"});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello from the backend\n");

  // The stalled stream lost nothing and was not given up: it flows again
  // once its member reads.
  EXPECT_FALSE(backend.flood_ended_.load());
  // No further writes got through while the member was not reading.
  EXPECT_EQ(backend.flooded_.load(), flooded);
  uint64_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  // Reads all the stalled bytes plus 8 MiB more, which the backend can only have written after
  // credit was returned.
  while (got < flooded + (8 << 20)) {
    auto n = stalled->stream->ReadSome(Context::Background().WithTimeout(20s), buf);
    ASSERT_TRUE(n && *n > 0) << got;
    // The flood writes only 'f', so any other byte means lost or mixed-up data.
    for (size_t i = 0; i < *n; ++i) ASSERT_EQ(buf[i], 'f');
    got += *n;
  }
  // The backend's count grew once the member read, showing the stream flowed again.
  EXPECT_GT(backend.flooded_.load(), flooded);
  stalled->stream->Close();
  up->stream->Close();
}

}  // namespace
}  // namespace fwk::relayd
