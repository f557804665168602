// The public relay under a flood of connections that ask nothing: members
// still get through, the flood is dropped, and the relay stays small.
#include <gtest/gtest.h>

#include "helpers.h"
#include "net/flood.h"

namespace fwk::relayd {
namespace {

using namespace testing;

TEST(RelayLimits, IdleAndSlowClientsMakeRoomForMembers) {
  ASSERT_EQ(Certs::Get().error, "");
  support::TempDir dir;
  constexpr size_t kMaxConns = 256;
  // The header limit lies far beyond the test: only the connection limit can
  // make room.
  RelayProcess relayd(dir.File("relayd.log"), "127.0.0.1:0",
                      {"--max-conns", std::to_string(kMaxConns), "--header-timeout", "600"});
  std::string address = relayd.Address();
  ASSERT_NE(address, "") << relayd.process().Output();
  Backend backend;
  Host host(address, backend.address);
  net::Client member(MemberOptions(address));
  ASSERT_TRUE(WaitReachable(member, host.PublicURL())) << relayd.process().Output();

  net::testing::Flood flood(address, 2000, 200, net::testing::EndlessTlsRecord());
  ASSERT_EQ(flood.Opened(), 2200u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A fresh connection each time, behind the whole flood.
    net::Client fresh(MemberOptions(address));
    auto r = fresh.Do(Context::Background().WithTimeout(30s), {.url = host.PublicURL() + "/hello"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello from the backend\n");
  }
  auto until = Clock::now() + 60s;
  while (flood.ClosedByServer() < flood.Opened() - kMaxConns && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(flood.ClosedByServer(), flood.Opened() - kMaxConns);
  // A thread per connection at most, and memory to match.
  const pid_t pid = relayd.process().Pid();
  EXPECT_LE(support::ProcStatus(pid, "Threads"), int64_t(kMaxConns) + 64);
  if (!support::kSanitized) {
    EXPECT_LE(support::ProcStatus(pid, "VmRSS"), 256 * 1024);
  }
  // The team's tunnel was never taken for an idle connection.
  auto r = member.Do(Context::Background().WithTimeout(30s), {.url = host.PublicURL() + "/hello"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace fwk::relayd
