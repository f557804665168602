// The app service against a real fwkd: every bound method through its
// route, the daemon's own words in failures, the events, and how sync keeps
// the team folder and keep-awake in step with real statuses.
#include "app/service.h"
#include "app/tray_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/team_harness.h"
#include "doubles.h"
#include "net/client.h"

namespace fwk::app {
namespace {

using daemon::testing::Computer;
using daemon::testing::Eventually;
using daemon::testing::TempDir;
using json::Ordered;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh temporary root and a "studio" Computer running fwkd with FWK_RELAY=off in
// its environment. It also gets a Service wired to the three fakes, whose calls the tests read
// back through calls.Take().
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    studio_ = std::make_unique<Computer>(root_.path, "studio", std::vector<std::string>{"FWK_RELAY=off"});
    // A failed start ends the test here, before service_ is built, so no test body runs against a
    // missing daemon.
    ASSERT_TRUE(studio_->Start());
    service_ = MakeService();
  }
  // The fakes are fixture members declared before service_, so they are destroyed after it and
  // outlive every Service built here.
  std::unique_ptr<Service> MakeService() {
    Service::Platform p{&domain_, &keep_awake_, &desktop_};
    return std::make_unique<Service>(studio_->Api(), p);
  }
  // The default is an empty JSON array because arguments that are not an array, such as an object,
  // are refused as kBadArguments.
  Result<Ordered> Call(std::string_view method, json::Value args = json::Value::array()) {
    return service_->Call(method, args);
  }
  // On failure this records a non-fatal error with the call's text and returns an empty Ordered,
  // so the test carries on and later comparisons fail with their own messages.
  Ordered Ok(std::string_view method, json::Value args = json::Value::array()) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << r.error().Text();
    return r ? *r : Ordered();
  }
  // This returns "" when the call unexpectedly succeeds, so an EXPECT_EQ against the expected
  // message fails as well.
  std::string Failure(std::string_view method, json::Value args = json::Value::array()) {
    auto r = Call(method, std::move(args));
    EXPECT_FALSE(r) << method << " answered " << r->dump();
    return r ? "" : r.error().Text();
  }
  // What the route itself answers, for comparison.
  Ordered Route(const std::string& path) {
    // Asks fwkd directly over the unix socket under its home, sending the API token in
    // X-Fwk-Token; a failed or non-200 reply yields an empty Ordered.
    net::ClientOptions options;
    options.unix_socket = (studio_->Home() / "run/fwkd.sock").string();
    net::Client http(options);
    net::ClientRequest req;
    req.method = "GET";
    req.url = "http://fwkd" + path;
    req.headers.Set("X-Fwk-Token", studio_->Api().Token());
    req.timeout = 30s;
    auto resp = http.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp && resp->status == 200) << path;
    return resp ? Ordered::parse(resp->body) : Ordered();
  }
  // Creates the team through the service with keep-awake off, then returns the daemon's own
  // api::Status so Sync tests feed it real statuses.
  api::Status CreateTeam(std::string team = "Night Crew") {
    auto st = Ok("CreateTeam", {team, "Ana Lead", false});
    EXPECT_EQ(st["phase"], "running") << st.dump();
    return *studio_->Api().Status(Context::Background());
  }

  // Declared first, so it is destroyed after every other member, including the daemon's Computer.
  TempDir root_;
  std::unique_ptr<Computer> studio_;
  testing::FakeDomain domain_;
  testing::FakeKeepAwake keep_awake_;
  testing::FakeDesktop desktop_;
  std::unique_ptr<Service> service_;
};

// The steps run in an order where each needs the state the last one left: setup, a created team,
// an invite, members, shares, browsing, keep-awake, the shell's calls, then leaving.
TEST_F(ServiceTest, EveryMethodReachesItsRouteAndAnswersTheRecordsOfTheLocalAPI) {
  EXPECT_EQ(Ok("Status")["phase"], "setup");
  // A team name of only spaces counts as missing.
  EXPECT_EQ(Failure("CreateTeam", {"   ", "Ana", false}), "team name and your name are required");

  Ordered st = Ok("CreateTeam", {"Night Crew", "Ana Lead", true});
  EXPECT_EQ(st["role"], "host");
  EXPECT_EQ(st["team"], "Night Crew");
  // The third CreateTeam argument is the keep-awake flag; it must already show in the status the
  // call returns.
  EXPECT_EQ(st["keepAwake"], true) << "keep awake was set before the status was taken";
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  Ordered route_status = Route("/v1/status");
  std::vector<std::string> route_keys;
  for (auto& [k, v] : route_status.items()) route_keys.push_back(k);
  // The keys are compared as ordered lists, so the service must keep the route's key order, not
  // just the same set.
  EXPECT_EQ(keys, route_keys) << "the status record's keys, in the route's order";

  // A bad code's failure must carry the daemon's own words, taken here from the API client given
  // the same input.
  EXPECT_EQ(Failure("JoinTeam", {"not-a-code"}), studio_->Api().JoinTeam(Context::Background(), "not-a-code").error().Text());

  Ordered invite = Ok("Invite", {"Bob", ""});
  EXPECT_EQ(invite["member"], "bob");
  EXPECT_TRUE(invite["link"].get<std::string>().ends_with("/join#" + invite["code"].get<std::string>()));
  // The expiry lies about 72 hours ahead: after now plus 71 hours and no later than now plus 72
  // hours and 5 seconds of slack.
  EXPECT_GT(invite["expires"].get<int64_t>(), int64_t(std::time(nullptr)) + 71 * 3600);
  EXPECT_LE(invite["expires"].get<int64_t>(), int64_t(std::time(nullptr)) + 72 * 3600 + 5);
  // With an empty second argument nothing is emailed, so neither email key appears.
  EXPECT_FALSE(invite.contains("emailedTo"));
  EXPECT_FALSE(invite.contains("emailError"));
  Ordered check = Ok("CheckInvite", {invite["code"]});
  EXPECT_EQ(check["current"], true);

  EXPECT_EQ(Ok("Members"), Route("/v1/team/members"));
  EXPECT_EQ(Failure("RemoveMember", {"zed"}), "zed isn't on this team");
  // A member's name is matched as the lowercased "bob" the invite reported, not "Bob".
  EXPECT_EQ(Ok("RemoveMember", {"bob"}), Ordered(nullptr));

  // Shares has no shares yet.
  EXPECT_EQ(Ok("Shares"), Ordered(nullptr)) << "an empty list is null, as on the route";
  EXPECT_EQ(Failure("Share", {"", json::Value::array()}), "choose a folder");
  fs::path folder = studio_->Home() / "Rushes";
  fs::create_directories(folder);
  Ordered share = Ok("Share", {folder.string(), {"team"}});
  EXPECT_EQ(share["name"], "Rushes");
  EXPECT_EQ(share["root"], folder.string());
  EXPECT_EQ(Ok("Shares"), Route("/v1/shares"));
  // An emptied grant list comes back as [] inside the share record, unlike the null of an empty
  // Shares list.
  Ordered updated = Ok("UpdateShare", {share["id"], json::Value::array()});
  EXPECT_EQ(updated["grants"], Ordered::array());
  EXPECT_EQ(Failure("Share", {"/nowhere/at/all", {"team"}}),
            studio_->Api().AddShare(Context::Background(), "/nowhere/at/all", {"team"}).error().Text());

  // Browse with "" is sent to the route as the ID "root".
  Ordered root = Ok("Browse", {""});
  EXPECT_EQ(root, Route("/v1/fp/children/root")) << "an empty ID lists the root";
  EXPECT_EQ(Ok("Browse", {"d:mine"}), Route("/v1/fp/children/d:mine"));
  EXPECT_EQ(Failure("Browse", {"f:nope:nope"}), "no such item");
  EXPECT_EQ(Failure("SetPinned", {"f:nope:nope", true}), "no such item");
  EXPECT_EQ(Ok("Transfers"), Ordered(nullptr));

  EXPECT_EQ(Ok("SetKeepAwake", {false}), Ordered(nullptr));
  EXPECT_EQ(Ok("Status")["keepAwake"], false);
  EXPECT_EQ(Ok("Unshare", {share["id"]}), Ordered(nullptr));
  EXPECT_EQ(Ok("Shares"), Ordered(nullptr));

  // What the shell does.
  EXPECT_EQ(Ok("PickFolder"), Ordered("/chosen"));
  // Relative and empty paths are refused before the desktop is called; the recorded desktop calls
  // below hold only the one absolute reveal.
  EXPECT_EQ(Failure("RevealLocal", {"Rushes"}), "not a path");
  EXPECT_EQ(Failure("RevealLocal", {""}), "not a path");
  EXPECT_EQ(Ok("RevealLocal", {folder.string()}), Ordered(nullptr));
  // Before the domain has a mount there is nothing to reveal. After domain_.Add the fake reports
  // "/mnt/team", and Finder turns registered and enabled.
  EXPECT_EQ(Failure("RevealInFinder"), "the Framewick folder isn't ready yet");
  EXPECT_EQ(Ok("Finder"), Ordered::parse(R"({"registered":false,"enabled":false,"path":""})"));
  ASSERT_TRUE(domain_.Add("Night Crew"));
  EXPECT_EQ(Ok("RevealInFinder"), Ordered(nullptr));
  EXPECT_EQ(Ok("Finder"), Ordered::parse(R"({"registered":true,"enabled":true,"path":"/mnt/team"})"));
  // The desktop calls are recorded in order. PickFolder with no arguments records "pick " with an
  // empty argument, and the refused RevealLocal calls add nothing.
  EXPECT_EQ(desktop_.calls.Take(),
            (std::vector<std::string>{"pick ", "reveal " + folder.string(), "reveal /mnt/team"}));
  // No link has been handled yet, so nothing is pending.
  EXPECT_EQ(Ok("PendingURL"), Ordered(""));
  EXPECT_EQ(Failure("OpenFinderSettings"), "the team folder has no settings of its own on this computer");

  // Leave answers at once, but the daemon returns to setup afterwards, so the phase is polled.
  EXPECT_EQ(Ok("Leave"), Ordered(nullptr));
  EXPECT_TRUE(Eventually([&] {
    auto st = studio_->Api().Status(Context::Background());
    return st && st->phase == "setup";
  })) << "fwkd starts afresh in no team";
}

// Each bad call is refused with kUnknownMethod or kBadArguments. Method names are case-sensitive,
// extra arguments are refused as well as wrong types, and grants must be an array of strings.
TEST_F(ServiceTest, CallsThePageGetsWrongAreRefusedBeforeTheDaemonSeesThem) {
  struct Case {
    const char* method;
    json::Value args;
    const ErrorId* want;
  } cases[] = {
      {"Nope", json::Value::array(), &kUnknownMethod},
      {"status", json::Value::array(), &kUnknownMethod},
      {"Status", json::Value::object(), &kBadArguments},
      {"Status", {1}, &kBadArguments},
      {"JoinTeam", json::Value::array(), &kBadArguments},
      {"JoinTeam", {42}, &kBadArguments},
      {"CreateTeam", {"Crew", "Ana", "yes"}, &kBadArguments},
      {"Share", {"/tmp", "team"}, &kBadArguments},
      {"Share", {"/tmp", {1}}, &kBadArguments},
      {"PickFolder", {"/", "/"}, &kBadArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
  // Proves the CreateTeam call with "yes" as its flag created nothing.
  EXPECT_EQ(Ok("Status")["phase"], "setup") << "no team was created by a bad call";
  // A null grants argument passes the argument check, so this call reaches the daemon and fails
  // there because no team exists.
  EXPECT_EQ(Failure("Share", {"/tmp", nullptr}), "join or create a team first") << "null grants pass as none";
}

TEST_F(ServiceTest, WithTheDaemonGoneEveryMethodSaysFramewickIsNotRunning) {
  // Stop must return 0, so every failure below comes from a daemon that is gone.
  ASSERT_EQ(studio_->Stop(), 0);
  for (const char* method : {"Status", "Members", "Shares", "Transfers", "Leave"}) {
    std::string text = Failure(method);
    // The text after the opening parenthesis is a detail that varies, so only the prefix is
    // checked.
    EXPECT_TRUE(text.starts_with("Framewick isn't running (")) << method << ": " << text;
  }
}

// Team changes go straight through the API, not the service, so every event and sync seen here
// must come from Watch following the daemon's status.
TEST_F(ServiceTest, WatchEmitsEveryStatusAndSyncsIt) {
  std::mutex mu;
  std::vector<std::pair<std::string, Ordered>> events;
  // The emitter runs on the watch thread, so events is guarded by mu, and seen takes the same lock
  // on each poll.
  service_->SetEmitter([&](std::string_view name, const Ordered& data) {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), data);
  });
  // Polls for up to 30s until any recorded event matches pred.
  auto seen = [&](auto pred) {
    return Eventually(
        [&] {
          std::lock_guard lock(mu);
          return std::any_of(events.begin(), events.end(), pred);
        },
        30s);
  };
  Context ctx = Context::Background().WithCancel();
  // Watch blocks until ctx is cancelled, so it runs on its own thread and is joined after the
  // cancel.
  std::thread watch([&] { service_->Watch(ctx); });
  EXPECT_TRUE(seen([](auto& e) { return e.first == kEventStatus && e.second["phase"] == "setup"; }));
  ASSERT_TRUE(studio_->Api().CreateTeam(Context::Background(), "Night Crew", "Ana"));
  ASSERT_TRUE(studio_->Api().SetKeepAwake(Context::Background(), true));
  EXPECT_TRUE(seen([](auto& e) {
    return e.first == kEventStatus && e.second["role"] == "host" && e.second["phase"] == "running" &&
           e.second["keepAwake"] == true;
  }));
  // Watch syncs each status as well as emitting it, so the fake domain gains the team folder's
  // mount.
  EXPECT_TRUE(Eventually([&] { return domain_.Path() == "/mnt/team"; }, 10s)) << "the team folder follows the team";

  // An accepted link is both stored and emitted as kEventURL, with the link text as its data.
  EXPECT_TRUE(service_->HandleURL("fwk://join?code=abc"));
  EXPECT_TRUE(seen([](auto& e) { return e.first == kEventURL && e.second == "fwk://join?code=abc"; }));
  service_->Emit(kEventJoinOther, Ordered(""));
  service_->Emit(kEventSwitchTo, Ordered("parked-1"));
  EXPECT_TRUE(seen([](auto& e) { return e.first == kEventJoinOther && e.second == ""; }));
  EXPECT_TRUE(seen([](auto& e) { return e.first == kEventSwitchTo && e.second == "parked-1"; }));

  auto stopped = Clock::now();
  ctx.Cancel();
  watch.join();
  // Cancelling must cut the pending long poll short; the 5s bound is far below the 30s waits
  // above.
  EXPECT_LT(Clock::now() - stopped, 5s) << "the long poll ends with the watch's context";
  // Keep-awake was first released for the setup status, then held once the host's status showed
  // the flag.
  auto awake = keep_awake_.calls.Take();
  ASSERT_FALSE(awake.empty());
  EXPECT_EQ(awake.front(), "off");
  EXPECT_EQ(awake.back(), "on");
}

// Sync's decisions for one status after another, statuses taken from the
// daemon as it goes.
TEST_F(ServiceTest, SyncMountsOnceSignalsAfterAndRemountsOnARename) {
  // The setup status is taken before any team exists and is reused after Leave at the end.
  api::Status setup = *studio_->Api().Status(Context::Background());
  ASSERT_EQ(setup.phase, "setup");

  {
    SCOPED_TRACE("a status in phase setup unmounts what an earlier run left, and mounts nothing");
    // A FakeDomain built with "/mnt/team" stands for a mount an earlier run left. The second Sync
    // of setup adds nothing, so there is one "remove" in all.
    testing::FakeDomain left("/mnt/team");
    testing::FakeKeepAwake awake;
    Service s(studio_->Api(), {&left, &awake, &desktop_});
    s.Sync(setup);
    s.Sync(setup);
    EXPECT_EQ(left.calls.Take(), std::vector<std::string>{"remove"});
    EXPECT_EQ(left.Path(), "");
  }

  api::Status host = CreateTeam();
  service_->Sync(host);
  service_->Sync(host);
  // The first Sync of a host status mounts, and a repeat of the same status only signals.
  EXPECT_EQ(domain_.calls.Take(), (std::vector<std::string>{"add Night Crew", "signal"}));
  api::Status renamed = host;
  renamed.team = "Day Crew";
  // Only the team name differs, and that alone remounts: "add Day Crew" with no remove or signal.
  service_->Sync(renamed);
  EXPECT_EQ(domain_.calls.Take(), std::vector<std::string>{"add Day Crew"});

  {
    SCOPED_TRACE("a new run adopts the mount an earlier run left for the same team");
    testing::FakeDomain left("/mnt/team");
    testing::FakeKeepAwake awake;
    Service s(studio_->Api(), {&left, &awake, &desktop_});
    // The mount already matches the team, so it is kept and only signalled, not added again.
    s.Sync(host);
    EXPECT_EQ(left.calls.Take(), std::vector<std::string>{"signal"});
  }
  {
    SCOPED_TRACE("with a problem nothing is mounted, and an earlier mount goes");
    // The FakeDomain's second argument is a problem. Sync then removes the earlier mount once and
    // never adds, Finder reports the problem as an extra key, and RevealInFinder fails with its
    // text.
    testing::FakeDomain blocked("/mnt/team", "the team folder needs /dev/fuse, which this computer doesn't have");
    testing::FakeKeepAwake awake;
    Service s(studio_->Api(), {&blocked, &awake, &desktop_});
    s.Sync(host);
    s.Sync(host);
    EXPECT_EQ(blocked.calls.Take(), std::vector<std::string>{"remove"});
    auto finder = s.Call("Finder", json::Value::array());
    ASSERT_TRUE(finder);
    EXPECT_EQ(*finder, Ordered::parse(R"({"registered":false,"enabled":false,"path":"",)"
                                      R"("problem":"the team folder needs /dev/fuse, which this computer doesn't have"})"));
    auto reveal = s.Call("RevealInFinder", json::Value::array());
    ASSERT_FALSE(reveal);
    EXPECT_EQ(reveal.error().Text(), "the team folder needs /dev/fuse, which this computer doesn't have");
  }

  ASSERT_TRUE(studio_->Api().SetKeepAwake(Context::Background(), true));
  api::Status awake_host = *studio_->Api().Status(Context::Background());
  ASSERT_TRUE(awake_host.keep_awake);
  api::Status member = awake_host;
  member.role = "member";
  // Drops keep-awake calls from earlier steps so only the next two Syncs are checked.
  keep_awake_.calls.Take();
  service_->Sync(awake_host);
  // The member status is a copy of the host's with only the role changed, so the role alone turns
  // keep-awake off.
  service_->Sync(member);
  EXPECT_EQ(keep_awake_.calls.Take(), (std::vector<std::string>{"on", "off"}))
      << "held for a host with the flag, released for a member";

  // Clears the earlier domain calls so only the remove after leaving is checked.
  domain_.calls.Take();
  ASSERT_TRUE(studio_->Api().Leave(Context::Background()));
  service_->Sync(setup);
  EXPECT_EQ(domain_.calls.Take(), std::vector<std::string>{"remove"}) << "after leaving, the team folder goes";
}

TEST(Links, AcceptedLinks) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"fwk://join?code=abc", true},
      {"FWK://join?code=abc", true},
      {"framewick://join?key=abc", true},
      {"Framewick:anything/at/all", true},
      {"https://framewick.app/join#code", true},
      {"https://framewick.app/join/", true},
      {"https://framewick.app/join//", true},
      {"https://www.framewick.app/join?x=1", true},
      {"https://FrameWick.App:443/join", true},
      {"HTTPS://framewick.app/join", true},
      {"https://framewick.app/join/more", false},
      {"https://framewick.app/joinx", false},
      {"https://framewick.app/", false},
      {"https://evil.example/join", false},
      {"https://framewick.app.evil.example/join", false},
      {"https://shop.framewick.app/join", false},
      {"http://framewick.app/join", false},
      {"ftp://framewick.app/join", false},
      {"mailto:ana@framewick.app", false},
      {"", false},
      {"not a url", false},
      {"fwk", false},
      {"://join", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptedURL(c.url, "https://framewick.app"), c.accepted) << c.url;
  }
  EXPECT_TRUE(AcceptedURL("https://framewick.app/join", "https://www.framewick.app"))
      << "a site named with www. still takes its bare host";
}

// A refused link neither replaces nor clears the pending one, and a later accepted link replaces
// an earlier one. Reading it empties it, so the second read gives "".
TEST_F(ServiceTest, PendingURLHandsOutTheLatestLinkOnce) {
  EXPECT_FALSE(service_->HandleURL("https://elsewhere.example/join"));
  EXPECT_EQ(service_->PendingURL(), "");
  EXPECT_TRUE(service_->HandleURL("fwk://join?code=first"));
  EXPECT_TRUE(service_->HandleURL("FWK://join?code=second"));
  EXPECT_FALSE(service_->HandleURL("nonsense"));
  EXPECT_EQ(Ok("PendingURL"), Ordered("FWK://join?code=second"));
  EXPECT_EQ(Ok("PendingURL"), Ordered(""));
}

// An empty role reads "Not set up" whatever the phase. A host reads "connecting…" until relay_up,
// and a member's ended value replaces the generic problem line.
TEST(Tray, StatusLineFollowsRoleAndPhase) {
  struct Case {
    const char* role;
    const char* phase;
    bool relay_up;
    const char* want;
    const char* ended = "";
  } cases[] = {
      {"", "setup", false, "Not set up"},
      {"", "error", false, "Not set up"},
      {"member", "host-offline", false, "Crew: host computer offline"},
      {"host", "error", true, "Crew: problem (open Framewick)"},
      {"member", "error", false, "Crew: problem (open Framewick)"},
      {"host", "starting", false, "Crew: hosted here, connecting…"},
      {"host", "running", false, "Crew: hosted here, connecting…"},
      {"host", "running", true, "Crew: hosted on this computer"},
      {"member", "running", false, "Crew: connected"},
      {"member", "starting", false, "Crew: connected"},
      {"member", "error", false, "Crew: removed from the team", "removed"},
      {"member", "error", false, "Crew: deleted by its host", "deleted"},
  };
  for (const Case& c : cases) {
    api::Status s;
    s.role = c.role;
    s.phase = c.phase;
    s.relay_up = c.relay_up;
    s.ended = c.ended;
    s.team = "Crew";
    EXPECT_EQ(TrayStatusLine(s), c.want) << c.role << " " << c.phase;
  }
  api::Status s;
  // With no parked teams the signature is empty; otherwise each entry gives id=team followed by a
  // semicolon.
  EXPECT_EQ(ParkedSignature(s), "");
  s.parked.resize(2);
  s.parked[0].id = "a1";
  s.parked[0].team = "Day";
  s.parked[1].id = "b2";
  s.parked[1].team = "Night";
  EXPECT_EQ(ParkedSignature(s), "a1=Day;b2=Night;");
}

}  // namespace
}  // namespace fwk::app
