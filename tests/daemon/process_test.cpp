/*
 * Starts the daemon and the command-line client as real processes, or the daemon in-process
 * through Start, each test under its own ScopedHome. The tests check how a second daemon treats
 * the lock and the socket path, and how status reports. Answers pings the daemon of this process's
 * FWK_HOME until it replies, so tests wait on it before starting anything that depends on a
 * running daemon. Each child's output is logged under the home and printed when an expectation
 * fails.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "client/client.h"
#include "daemon/running.h"
#include "harness.h"
#include "net/listener.h"
#include "support/process.h"

namespace fwk::daemon {
namespace {

using namespace std::chrono_literals;
using support::Process;

// Handed to a child through Process's env list, pointing it at this test's home.
std::string HomeEnv(const testing::ScopedHome& home) { return "FWK_HOME=" + home.path.string(); }

// Waits until the daemon of this process's FWK_HOME answers.
bool Answers(std::chrono::milliseconds limit) {
  // A fresh client pings every 50 ms until one succeeds or the limit passes; a daemon still
  // starting just fails the ping and is tried again.
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (client::Client::NewClient().Ping(Context::Background())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Process, SecondDaemonWaitsForTheLockThenGivesUp) {
  testing::ScopedHome home;
  Process first("fwkd", {}, {HomeEnv(home)}, home.path / "first.log");
  ASSERT_TRUE(Answers(10s)) << first.Output();
  Process second("fwkd", {}, {HomeEnv(home)}, home.path / "second.log");
  // -1 after three seconds shows the second daemon is still alive, waiting on the lock rather than
  // failing at once; the next Wait then expects it to give up by itself with status 1.
  EXPECT_EQ(second.Wait(3s), -1) << "the second daemon should still be waiting: " << second.Output();
  EXPECT_EQ(second.Wait(30s), 1);
  EXPECT_NE(second.Output().find("fwk: another copy of Framewick is already running"), std::string::npos)
      << second.Output();
  first.Signal(SIGTERM);
  // Status 0 means a clean shutdown on SIGTERM, not 128 + 15 from Process::Wait's signal mapping.
  EXPECT_EQ(first.Wait(10s), 0) << first.Output();
}

TEST(Process, SecondDaemonStartsWhenTheFirstExitsInTime) {
  testing::ScopedHome home;
  Process first("fwkd", {}, {HomeEnv(home)}, home.path / "first.log");
  ASSERT_TRUE(Answers(10s)) << first.Output();
  Process second("fwkd", {}, {HomeEnv(home)}, home.path / "second.log");
  // The pause lets the second daemon reach its wait on the lock before the first exits, so it
  // takes the lock while waiting.
  std::this_thread::sleep_for(1s);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
  EXPECT_TRUE(Answers(20s)) << second.Output();
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(10s), 0) << second.Output();
}

TEST(Process, StaleSocketDoesNotPreventStart) {
  testing::ScopedHome home;
  // A socket file nobody listens on, as a crashed daemon leaves it.
  std::filesystem::create_directories(home.path / "run");
  // Binding creates the socket file; closing without listen leaves a path that refuses
  // connections, which Start has to get past.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = paths::Socket();
  // Copying one byte short of sun_path keeps the zero-initialised last byte as the terminator.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto r = Start(Config{});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(client::Client::NewClient().Ping(Context::Background()));
}

TEST(Process, LiveDaemonOnTheSocketWithoutTheLock) {
  testing::ScopedHome home;
  Process first("fwkd", {}, {HomeEnv(home)}, home.path / "first.log");
  ASSERT_TRUE(Answers(10s)) << first.Output();
  std::string sock = paths::Socket();
  std::string want = "another fwkd is already running on " + sock;
  // Another data dir under the same root: another lock, the same socket and token.
  Config other;
  // Same home, different data_dir: the lock differs but paths::Socket still names the first
  // daemon's socket, so Start must refuse instead of taking it over.
  other.data_dir = (home.path / "elsewhere/fwkd").string();
  auto r = Start(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
  // Another root pointed at the same socket: its token is refused, but a daemon answered.
  testing::ScopedHome other_root;
  // FWK_SOCKET points a second root at the live socket; status 1 with the same message shows a
  // daemon was found there even though this root's token is refused.
  Process second("fwkd", {}, {HomeEnv(other_root), "FWK_SOCKET=" + sock}, other_root.path / "second.log");
  EXPECT_EQ(second.Wait(20s), 1);
  EXPECT_NE(second.Output().find("fwk: " + want), std::string::npos) << second.Output();
  ::setenv("FWK_HOME", home.path.c_str(), 1);
  EXPECT_TRUE(Answers(2s)) << "the first daemon lost its socket";
}

TEST(Process, StopLeavesANewerDaemonsSocketAlone) {
  testing::ScopedHome home;
  auto r = Start(Config{});
  ASSERT_TRUE(r) << r.error().Text();
  // A newer daemon took the socket path over.
  std::filesystem::remove(paths::Socket());
  auto newer = net::Listener::Unix(paths::Socket(), 0600);
  ASSERT_TRUE(newer);
  (*r)->Stop();
  EXPECT_TRUE(std::filesystem::exists(paths::Socket()));
}

TEST(Process, StatusAgainstStoppedDaemon) {
  testing::ScopedHome home;
  // With no daemon in this home, status exits 1 and its message starts with the not-running text;
  // what follows the parenthesis is not checked.
  Process status("fwk", {"status"}, {HomeEnv(home)}, home.path / "status.log");
  EXPECT_EQ(status.Wait(10s), 1);
  EXPECT_TRUE(status.Output().starts_with("fwk: Framewick isn't running (")) << status.Output();
}

TEST(Process, StatusReadableAndJson) {
  testing::ScopedHome home;
  Process daemon("fwkd", {}, {HomeEnv(home)}, home.path / "fwkd.log");
  ASSERT_TRUE(Answers(10s)) << daemon.Output();
  Process readable("fwk", {"status"}, {HomeEnv(home)}, home.path / "readable.log");
  EXPECT_EQ(readable.Wait(10s), 0);
  // A fresh daemon with no team reports phase setup, padded after the label in readable output,
  // and the --json output must decode as api::Status with the same phase.
  EXPECT_NE(readable.Output().find("phase:        setup"), std::string::npos) << readable.Output();
  Process as_json("fwk", {"status", "--json"}, {HomeEnv(home)}, home.path / "json.log");
  EXPECT_EQ(as_json.Wait(10s), 0);
  auto st = json::Decode<api::Status>(as_json.Output());
  ASSERT_TRUE(st) << as_json.Output();
  EXPECT_EQ(st->phase, "setup");
}

}  // namespace
}  // namespace fwk::daemon
