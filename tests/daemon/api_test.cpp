/*
 * Exercises the daemon's local HTTP API against a daemon started afresh for each fixture test
 * under a scoped home directory. Requests go both raw, through the Raw helper, and through
 * client::Client on the socket. APITest::SetUp starts the daemon with a default Config and keeps
 * its Running handle. Members are destroyed in reverse order, so running_ goes before home_. The
 * tests cover file modes, token checks, routing, body parsing, error envelopes, the long-poll
 * events call, token files and a client with no daemon.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "client/client.h"
#include "daemon/running.h"
#include "daemon/token.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"

namespace fwk::daemon {
namespace {

using namespace std::chrono_literals;
using support::Eventually;
using testing::Raw;

using support::Mode;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Start(Config{});
    // A fatal failure in SetUp skips the test body, so running_ is set in every test that runs.
    ASSERT_TRUE(r) << r.error().Text();
    running_ = std::move(*r);
  }
  net::Headers Auth(std::string token) {
    net::Headers h;
    h.Set("X-Fwk-Token", token);
    return h;
  }
  testing::ScopedHome home_;
  std::unique_ptr<Running> running_;
};

TEST_F(APITest, FilesAndModes) {
  // The socket and token file must be owner-only at 0600, and the directories 0700.
  EXPECT_EQ(Mode(paths::Socket()), 0600u);
  EXPECT_EQ(Mode(paths::TokenFile()), 0600u);
  EXPECT_EQ(Mode(paths::Dir(paths::Socket())), 0700u);
  EXPECT_EQ(Mode(paths::DataDir()), 0700u);
  EXPECT_EQ(Mode(paths::Staging()), 0700u);
  std::string token = *ReadFile(paths::TokenFile());
  // The token is 48 lowercase hex characters and must equal what Running reports.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token, running_->Token());
}

TEST_F(APITest, Authentication) {
  std::string token = running_->Token();
  std::string one_off = token;
  // Character 17 becomes 'a', or 'b' if it already is 'a', so exactly one character differs
  // whatever the token holds.
  one_off[17] = one_off[17] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* path;
  };
  // Every case gets 401, including the unknown path. The token is checked before routing, so a bad
  // token never reaches the 404.
  for (const Case& c : std::vector<Case>{{"missing", std::nullopt, "/v1/status"},
                                         {"one byte different", one_off, "/v1/status"},
                                         {"shorter", token.substr(0, 47), "/v1/status"},
                                         {"longer", token + "0", "/v1/status"},
                                         {"unknown path", one_off, "/v1/nowhere"}}) {
    net::Headers h;
    if (c.token) h.Set("x-fwk-token", *c.token);
    auto resp = Raw("GET", c.path, "", h);
    EXPECT_EQ(resp.status, 401) << c.name;
    EXPECT_EQ(resp.body, "{\"error\":\"unauthorized\"}\n") << c.name;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_EQ(Raw("GET", "/v1/status", "", Auth(token)).status, 200);
}

TEST_F(APITest, Routing) {
  auto missing = Raw("GET", "/v1/nowhere", "", Auth(running_->Token()));
  EXPECT_EQ(missing.status, 404);
  auto wrong_method = Raw("DELETE", "/v1/status", "", Auth(running_->Token()));
  // A known path with the wrong method answers 405, and its Allow header names GET.
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_NE(wrong_method.headers.Get("Allow").find("GET"), std::string::npos);
  // The client turns a plain-text routing answer into its message.
  client::Client c(paths::Socket(), running_->Token());
  // The plain-text 404 comes back as an error carrying an APIError payload. Its status is 404 and
  // its message is also the error's text.
  auto item = c.Item(Context::Background(), "f:a/b");
  ASSERT_FALSE(item);
  const auto* api = item.error().Payload<client::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(item.error().Text(), api->message);
}

TEST_F(APITest, RequestBodies) {
  const std::string envelope = "{\"code\":\"internal\",\"error\":\"bad request body\"}\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // A string value of 1 << 20 characters, or 1048576, must be rejected. Over a megabyte of junk
  // after a complete object is accepted, as are other key spellings and unknown keys.
  std::string big_value = "{\"on\": true, \"pad\": \"" + std::string(1 << 20, 'x') + "\"}";
  for (const Case& c : std::vector<Case>{
           {"empty", "", 400},
           {"array", "[true]", 400},
           {"not json", "on", 400},
           {"value longer than 1 MiB", big_value, 400},
           {"capital keys", "{\"ON\": true}", 200},
           {"trailing junk over 1 MiB", "{\"On\": false}" + std::string((1 << 20) + 10, '#'), 200},
           {"unknown keys", "{\"on\": true, \"other\": [1, {}]}", 200},
       }) {
    auto resp = Raw("POST", "/v1/keepawake", c.body, Auth(running_->Token()));
    EXPECT_EQ(resp.status, c.status) << c.name;
    // Rejected bodies share one JSON envelope with code "internal" and the application/json type,
    // unlike the plain-text 401 answer.
    if (c.status == 400) {
      EXPECT_EQ(resp.body, envelope) << c.name;
      EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(resp.body, "{}\n") << c.name;
    }
  }
  client::Client c(paths::Socket(), running_->Token());
  ASSERT_TRUE(c.SetKeepAwake(Context::Background(), true));
  EXPECT_TRUE(c.Status(Context::Background())->keep_awake);
}

// The status and code follow what the error means; the text stays the
// daemon's own.
TEST_F(APITest, ErrorRepliesCarryTheStatusAndCodeOfTheirKind) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown item", "GET", "/v1/fp/item/f:nope:nope", "", 404, "no-such-item"},
           {"children of no folder", "GET", "/v1/fp/children/d:nowhere", "", 404, "no-such-item"},
           {"pin of no item", "POST", "/v1/fp/pin", "{\"id\": \"f:nope:nope\", \"pinned\": true}", 404, "no-such-item"},
           {"unreadable invite", "POST", "/v1/team/check-invite", "{\"code\": \"not an invite\"}", 400,
            "invite-invalid"},
       }) {
    auto resp = Raw(c.method, c.path, c.body, Auth(running_->Token()));
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    auto envelope = json::Parse(resp.body);
    ASSERT_TRUE(envelope && envelope->is_object()) << c.name << ": " << resp.body;
    // The code names the kind of error; the text is only required to be non-empty.
    EXPECT_EQ((*envelope)["code"], c.code) << c.name;
    EXPECT_FALSE((*envelope)["error"].get<std::string>().empty()) << c.name;
  }
}

// On a fresh daemon the list endpoints answer JSON null rather than an empty array. Status reports
// phase "setup" and an empty role.
TEST_F(APITest, NullListsAndStatus) {
  auto members = Raw("GET", "/v1/team/members", "", Auth(running_->Token()));
  EXPECT_EQ(members.body, "null\n");
  auto shares = Raw("GET", "/v1/shares", "", Auth(running_->Token()));
  EXPECT_EQ(shares.body, "null\n");
  client::Client c(paths::Socket(), running_->Token());
  auto st = c.Status(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "setup");
  EXPECT_EQ(st->role, "");
}

TEST_F(APITest, EventsWakeAtOnceOnChange) {
  client::Client waiter(paths::Socket(), running_->Token());
  client::Client actor(paths::Socket(), running_->Token());
  std::atomic<bool> answered = false;
  std::jthread poll([&] {
    EXPECT_TRUE(waiter.Events(Context::Background()));
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  // The poll must still be waiting after 300 ms, which shows Events blocks while nothing changes.
  EXPECT_FALSE(answered);
  // Nothing tells when the poll has reached the daemon: a change made
  // before that would go unseen, so each try changes the setting again.
  bool awake = false;
  // Each outer try flips keep-awake and gives the waiter 1 s to return. The outer loop gives up
  // after 10 s.
  EXPECT_TRUE(Eventually(
      [&] {
        awake = !awake;
        EXPECT_TRUE(actor.SetKeepAwake(Context::Background(), awake));
        return Eventually([&] { return answered.load(); }, 1s);
      },
      10s));
}

TEST_F(APITest, EventsEndWhenDaemonCloses) {
  client::Client waiter(paths::Socket(), running_->Token());
  std::atomic<bool> done = false;
  std::jthread poll([&] {
    waiter.Events(Context::Background());
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  // Stopping while a poll waits must end it within 5 s and remove the socket file.
  running_->Stop();
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(paths::Socket()));
}

TEST_F(APITest, EventsAnswerWithinTheirLimitWithoutChange) {
  client::Client waiter(paths::Socket(), running_->Token());
  auto start = Clock::now();
  auto answered = waiter.Events(Context::Background());
  EXPECT_TRUE(answered) << answered.error().Text();
  // With no change, Events must still succeed; 40 s bounds its own limit from above.
  EXPECT_LT(Clock::now() - start, 40s);
}

// A 31-character token file is replaced by a fresh 48-character token that is written back. A
// 40-character one is returned unchanged.
TEST(Token, ShortFileIsReplacedLongOneKept) {
  testing::ScopedHome home;
  std::string path = paths::TokenFile();
  ASSERT_TRUE(MakeDirs(paths::Dir(path)));
  ASSERT_TRUE(WriteFileAtomic(path, std::string(31, 'a')));
  auto fresh = LoadOrCreateToken(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 48u);
  EXPECT_EQ(*ReadFile(path), *fresh);
  std::string long_token(40, 'z');
  ASSERT_TRUE(WriteFileAtomic(path, long_token));
  EXPECT_EQ(*LoadOrCreateToken(path), long_token);
}

TEST(Client, NoDaemonMeansNotRunning) {
  testing::ScopedHome home;
  client::Client c = client::Client::NewClient();
  // With no daemon started, Status fails with kind kNotRunning and fixed leading text, and
  // RemoveMember fails as well.
  auto st = c.Status(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Framewick isn't running (")) << st.error().Text();
  EXPECT_TRUE(st.error().Is(client::kNotRunning));
  EXPECT_FALSE(c.RemoveMember(Context::Background(), "a/b"));
}

}  // namespace
}  // namespace fwk::daemon
