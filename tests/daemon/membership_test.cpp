// Membership decided on the host, with real computers: removing someone,
// inviting the same person again, the invite e-mail through a local HTTPS
// stand-in for the web site, and leaving the team.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/json.h"
#include "net/router.h"
#include "net/server.h"
#include "net/tls.h"
#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

// An empty subclass, so each test below runs on a fresh TeamFixture under the Membership name,
// with its own computers and daemons.
class Membership : public TeamFixture {};

TEST_F(Membership, RemovingSomeoneTakesTheirDevicesAndSharesAway) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob")).code, 0);
  Computer& cleo = Add("cleo-desk");
  ASSERT_EQ(Join(cleo, Invite(host, "Cleo")).code, 0);

  // SeedShare runs between Stop and Start, so the share is already in place when bob's daemon
  // comes back up and must then travel to cleo through the team.
  ASSERT_EQ(bob.Stop(), 0);
  SeedShare(bob, "b0b0b0b0b0b0b0b0", "Rushes");
  ASSERT_TRUE(bob.Start());
  ASSERT_TRUE(Eventually([&] { return FindShare(cleo.Local(), "b0b0b0b0b0b0b0b0").has_value(); }, 30s))
      << "Bob's share never reached Cleo";
  auto share = FindShare(cleo.Local(), "b0b0b0b0b0b0b0b0");
  EXPECT_EQ(share->owner, "bob");
  // An empty root means the share's local folder path stays on the owning computer; only relative
  // file paths such as clip.mov reach other members.
  EXPECT_EQ(share->root, "") << "the folder's path left Bob's computer";
  ASSERT_EQ(share->files.size(), 1u);
  EXPECT_EQ(share->files[0].path, "clip.mov");

  // Each refusal names the computer that runs fwk, its arguments and the message expected after
  // the "fwk: " prefix with exit code 1. The three cases are the host removing itself, an unknown
  // slug, and a member that isn't the host trying to remove someone.
  struct Refusal {
    Computer* on;
    std::vector<std::string> args;
    std::string want;
  } refusals[] = {
      {&host, {"remove", "ana-lead"}, "you can't remove yourself; delete the team instead"},
      {&host, {"remove", "nobody"}, "nobody isn't on this team"},
      {&cleo, {"remove", "bob"}, "only the team's host computer can remove people"},
  };
  for (const Refusal& r : refusals) {
    auto got = r.on->Fwk(r.args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "fwk: " + r.want + "\n");
  }

  // After removal the host's device list holds two entries and none has user bob, so only the
  // host's and cleo's computers remain.
  auto removed = host.Fwk({"remove", "bob"});
  ASSERT_EQ(removed.code, 0) << removed.out;
  auto devices = host.Api().Devices(Context::Background());
  ASSERT_TRUE(devices) << devices.error().Text();
  for (const auto& d : *devices) EXPECT_NE(d.user, "bob") << d.name;
  EXPECT_EQ(devices->size(), 2u);
  // The poll needs cleo to have a catalog before Bob's absence counts, so an empty record from
  // before the first sync can't pass as "Bob is gone".
  EXPECT_TRUE(Eventually(
      [&] {
        team::Local rec = cleo.Local();
        bool bob_listed = rec.catalog && std::ranges::any_of(rec.catalog->members,
                                                             [](const team::Member& m) { return m.slug == "bob"; });
        return rec.catalog && !bob_listed && !FindShare(rec, "b0b0b0b0b0b0b0b0");
      },
      30s))
      << "Cleo's catalog still shows Bob or his share";
  EXPECT_FALSE(FindShare(host.Local(), "b0b0b0b0b0b0b0b0"));
  auto members = host.Api().Members(Context::Background());
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
  // Bob's computer is off the network, and it says why, also after a
  // restart, when the team server refuses it outright.
  const std::string told = "This computer was removed from the team. Ask the host for a new invite.";
  // removed_shown is checked before and after bob restarts. The second wait is longer because
  // after the restart the message has to come from the team server refusing bob.
  auto removed_shown = [&] {
    api::Status st = bob.Status();
    return st.phase == "error" && st.error == told;
  };
  EXPECT_TRUE(Eventually(removed_shown, 30s)) << bob.Status().phase << ": " << bob.Status().error;
  // fwk status still exits 0 while the daemon is in phase error; Field picks one named value out
  // of its text output.
  auto status = bob.Fwk({"status"});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(Field(status.out, "phase"), "error") << status.out;
  EXPECT_EQ(Field(status.out, "error"), told) << status.out;
  ASSERT_EQ(bob.Stop(), 0);
  ASSERT_TRUE(bob.Start());
  EXPECT_TRUE(Eventually(removed_shown, 60s)) << bob.Status().phase << ": " << bob.Status().error;
  // Recorded, with nothing of the team left to show.
  EXPECT_EQ(bob.Status().ended, "removed");
  EXPECT_FALSE(bob.Local().catalog);

  // A fresh invite from the same host is a rejoin, not "already in Night Crew".
  auto rejoined = bob.Fwk({"switch", Invite(host, "Bob")});
  // The switch counts as done only when bob reports the team name, phase running and an empty
  // ended, so the old "removed" state must clear on rejoin.
  ASSERT_EQ(rejoined.code, 0) << rejoined.out;
  ASSERT_TRUE(Eventually(
      [&] {
        api::Status st = bob.Status();
        return st.team == "Night Crew" && st.phase == "running" && st.ended.empty();
      },
      60s))
      << bob.Status().phase << ": " << bob.Status().error;
  EXPECT_TRUE(bob.Status().parked.empty()) << "the team that ended was set aside";
}

TEST_F(Membership, InvitingTheSamePersonAgainKeepsTheirMember) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  // Hours 0 with the display name; the slug comes from the name, so "Cleo Colorist" becomes
  // cleo-colorist.
  auto first = host.Api().Invite(Context::Background(), "Cleo Colorist", 0, "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->member, "cleo-colorist");

  // Each case gives the name as typed, the hours asked for, the expected slug and the expected
  // lifetime. Hours 0 and -3 both give 24 hours, while 2 and 1 are kept as they are.
  struct Case {
    std::string name;
    int hours;
    std::string member;
    int64_t lifetime_hours;
  } cases[] = {
      {"cleo colorist", 0, "cleo-colorist", 24},  // the display name, in any case
      {"cleo-colorist", 2, "cleo-colorist", 2},   // the slug itself
      {"  Cleo Colorist  ", -3, "cleo-colorist", 24},
      {"Ana-Lead!", 1, "ana-lead-2", 1},  // another person whose slug is taken
  };
  // codes holds every code issued, so any repeated code fails the insert. cleos holds
  // cleo-colorist's codes in issue order: the first invite, then each case that maps to her.
  std::set<std::string> codes{first->code};
  std::vector<std::string> cleos{first->code};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // before is taken in whole seconds just before the call. For hours 2, expires minus before
    // must be within 5 seconds of 7200.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    auto inv = host.Api().Invite(Context::Background(), c.name, c.hours, "");
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(inv->member, c.member);
    EXPECT_NEAR(double(inv->expires - before), double(c.lifetime_hours * 3600), 5.0);
    EXPECT_TRUE(codes.insert(inv->code).second) << "each invitation is a key of its own";
    if (inv->member == "cleo-colorist") cleos.push_back(inv->code);
  }
  auto members = host.Api().Members(Context::Background());
  ASSERT_TRUE(members);
  // Invited, nobody joined yet: pending, all but the host itself.
  std::vector<team::Member> want{
      {"ana-lead", "Ana Lead", false}, {"cleo-colorist", "Cleo Colorist", true}, {"ana-lead-2", "Ana-Lead!", true}};
  // Comparing whole vectors checks order as well: the host's own member first and not pending,
  // then the invitees in invite order, with ana-lead-2 keeping its raw display name.
  EXPECT_EQ(*members, want);

  // Names beyond ASCII match by full case folding, however their accents
  // were typed.
  auto emile = host.Api().Invite(Context::Background(), "Émile Roux", 0, "");
  ASSERT_TRUE(emile) << emile.error().Text();
  // The spellings differ in case, surrounding spaces and, in the second, a plain E followed by a
  // combining acute accent instead of the precomposed É. Every one must map to emile's slug.
  for (std::string again : {"émile roux", "E\u0301MILE ROUX", "  ÉMILE roux"}) {
    SCOPED_TRACE(again);
    auto inv = host.Api().Invite(Context::Background(), again, 0, "");
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(inv->member, emile->member);
  }
  members = host.Api().Members(Context::Background());
  ASSERT_TRUE(members);
  // Four invites for Émile add exactly one member.
  EXPECT_EQ(members->size(), want.size() + 1);

  // A name of only spaces is refused before any invite is made.
  auto blank = host.Fwk({"invite", "   "});
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.out, "fwk: name is required\n");

  // Two codes of one person: both computers join as that person.
  Computer& laptop = Add("cleo-laptop");
  Computer& desk = Add("cleo-desk");
  // cleos[0] is the first invite and cleos[1] comes from the "cleo colorist" case; both are codes
  // for the same member.
  ASSERT_EQ(Join(laptop, cleos[0]).code, 0);
  ASSERT_EQ(Join(desk, cleos[1]).code, 0);
  EXPECT_EQ(laptop.Status().me.slug, desk.Status().me.slug);
  members = host.Api().Members(Context::Background());
  ASSERT_TRUE(members);
  // The projection searches members by slug; joining clears that member's pending flag.
  auto cleo = std::ranges::find(*members, std::string("cleo-colorist"), &team::Member::slug);
  ASSERT_NE(cleo, members->end());
  EXPECT_FALSE(cleo->pending) << "joined";
  // desk joined as a member, not the host, so inviting from it is refused.
  auto on_member = desk.Fwk({"invite", "Dora"});
  EXPECT_EQ(on_member.code, 1);
  EXPECT_EQ(on_member.out, "fwk: only the team's host computer can invite people\n");
}

// The web site's invite e-mail service, over TLS on loopback. What it
// answers depends on the address: ok@, full@, broken@ or moved@.
class FakeSite {
 public:
  // One POST route is registered. Each request's raw body and Content-Type are recorded under mu_
  // before the handler answers, so the test can count requests even when the answer is a failure.
  // The ok@ answer has no lowercase ok field, and the test still expects that address to count as
  // sent.
  FakeSite() {
    net::Router r;
    r.Handle("POST", "/api/invites/email", [this](net::Request& req, net::ResponseWriter& w) {
      auto body = json::Parse(req.body).value_or(json::Value{});
      std::string to = body.value("to", "");
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        types_.push_back(req.headers.Get("Content-Type"));
      }
      if (to.starts_with("ok@")) return (void)w.Send(200, R"({"OK":true})", "application/json");
      if (to.starts_with("full@")) {
        return (void)w.Send(200, R"({"ok":false,"error":"that mailbox is full"})", "application/json");
      }
      if (to.starts_with("moved@")) {
        w.Header().Set("Location", "https://elsewhere.test/");
        return (void)w.Send(302, "");
      }
      w.Send(500, "");
    });
    net::ServerOptions o;
    auto tls = net::TlsServerConfig::Load(Certs::Get().cert, Certs::Get().key);
    if (tls) o.tls = *tls;
    server_ = std::make_unique<net::Server>(std::move(r), o);
    // Port 0 lets the system choose a free port. If listening fails, address is empty, and the
    // test asserts against that.
    address = server_->ListenTcp("127.0.0.1:0").value_or("");
  }
  // Stopping the server makes the site unreachable for the last invite in InviteByEmail.
  void Stop() { server_->Stop(); }
  // Returns a copy taken under the lock, because the server's handler appends from its own thread.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

  std::string address;

 private:
  // Guards bodies_ and types_, which the handler writes and the test reads.
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> types_;
  std::unique_ptr<net::Server> server_;
};

TEST_F(Membership, InviteByEmail) {
  FakeSite site;
  ASSERT_NE(site.address, "");
  // site_address_ is set before Add creates the host, while the host's FWK_SITE_URL names
  // kSiteName rather than the numeric address.
  site_address_ = site.address;
  Computer& host = Add("studio", {"FWK_SITE_URL=https://" + kSiteName});
  CreateTeam(host, "Night Crew", "Ana Lead");

  const std::string undelivered = "; copy the invite and send it yourself";
  // An empty want_error means the e-mail was sent. The last five addresses are refused locally, so
  // no request reaches the site. Every error ends with the undelivered suffix.
  struct Case {
    std::string address;
    std::string want_error;  // empty: sent
    bool reaches_site;
  } cases[] = {
      {"  ok@example.com ", "", true},
      {"full@example.com", "that mailbox is full" + undelivered, true},
      {"broken@example.com", "the invite email couldn't be sent (HTTP 500)" + undelivered, true},
      {"moved@example.com", "the invite email couldn't be sent (HTTP 302)" + undelivered, true},
      {"no-at-sign.example.com", "that doesn't look like an email address" + undelivered, false},
      {"ok @example.com", "that doesn't look like an email address" + undelivered, false},
      {"ok@example.com,x@example.com", "that doesn't look like an email address" + undelivered, false},
      {"ok@example.com;", "that doesn't look like an email address" + undelivered, false},
      {"Ok <ok@example.com>", "that doesn't look like an email address" + undelivered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Counting bodies before the call lets each case check for exactly one new request, or none.
    size_t before = site.Bodies().size();
    auto r = host.Fwk({"invite", "Bob", "--email", c.address, "--json"});
    // The invitation stands whatever became of the e-mail.
    ASSERT_EQ(r.code, 0) << r.out;
    // The --json output decodes as api::InviteResult, so the code and member are checked even when
    // the e-mail failed.
    auto inv = json::Decode<api::InviteResult>(r.out);
    ASSERT_TRUE(inv) << r.out;
    EXPECT_TRUE(inv->code.starts_with("fwc_v2_"));
    EXPECT_EQ(inv->member, "bob");
    EXPECT_EQ(inv->email_error, c.want_error);
    // emailed_to holds the trimmed address, and only on success.
    EXPECT_EQ(inv->emailed_to, c.want_error.empty() ? "ok@example.com" : "");
    ASSERT_EQ(site.Bodies().size(), before + (c.reaches_site ? 1 : 0));
    // Only the first case inspects the request: exact fields, the first key in the raw text, and
    // the content type.
    if (c.address == "  ok@example.com ") {
      // In this key order, and nothing else.
      auto sent = json::Parse(site.Bodies().back());
      ASSERT_TRUE(sent);
      json::Value want{{"code", inv->code}, {"expires", inv->expires}, {"invitee", "Bob"},
                       {"inviter", "Ana Lead"}, {"team", "Night Crew"}, {"to", "ok@example.com"}};
      EXPECT_EQ(*sent, want);
      // Parsed equality alone may not prove key order, so the raw text must also begin with the
      // code key.
      EXPECT_TRUE(site.Bodies().back().starts_with("{\"code\":")) << site.Bodies().back();
      EXPECT_EQ(site.Types().back(), "application/json");
    }
  }

  // With the site stopped, the invite still exits 0. Its text output carries the "couldn't reach"
  // line and still a non-empty code.
  site.Stop();
  auto r = host.Fwk({"invite", "Bob", "--email", "ok@example.com"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("fwk: couldn't reach site.test to send the email" + undelivered + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(Field(r.out, "code"), "");
}

TEST_F(Membership, LeavingOnAMemberAndOnTheHost) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob")).code, 0);

  // bob leaves first while the host still runs the team, then the host leaves; both must end in
  // phase setup with no role or team.
  for (Computer* c : {&bob, &host}) {
    SCOPED_TRACE(c->Name());
    auto r = c->Fwk({"leave"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The same fwkd starts afresh, in no team; nobody restarts it.
    ASSERT_TRUE(Eventually(
        [&] {
          api::Status st = c->Status();
          return st.phase == "setup" && st.role.empty() && st.team.empty();
        },
        30s))
        << c->Status().phase;
    EXPECT_TRUE(c->Running());
    // Leaving removes these team files from the data directory, while the daemon process keeps
    // running.
    for (const char* gone : {"local.json", "host.json", "control", "node"}) {
      EXPECT_FALSE(fs::exists(c->DataDir() / gone)) << gone;
    }
    // The new start makes an empty cache.
    EXPECT_TRUE(!fs::exists(c->DataDir() / "cache") || fs::is_empty(c->DataDir() / "cache"));
  }
  // Ready for a team again.
  CreateTeam(host, "Day Crew", "Ana Lead");
  // After leaving, the same host daemon can create a new team without a restart.
  EXPECT_EQ(host.Status().team, "Day Crew");
}

TEST_F(Membership, DeletingTheTeamTellsItsMembersFirst) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob")).code, 0);
  ASSERT_TRUE(bob.WaitPhase("running"));

  // The host leaving deletes the team. bob must see "deleted" within 15 seconds, which means it
  // was told before the host stopped serving.
  ASSERT_EQ(host.Fwk({"leave"}).code, 0);
  auto deleted_shown = [&] {
    api::Status st = bob.Status();
    return st.ended == "deleted" && st.phase == "error" && st.error == "The host deleted this team.";
  };
  // Told while the host still served: no waiting for a host that is gone.
  EXPECT_TRUE(Eventually(deleted_shown, 15s)) << bob.Status().phase << ": " << bob.Status().error;
  // Like removal, deletion leaves no catalog behind.
  EXPECT_FALSE(bob.Local().catalog);
  ASSERT_EQ(bob.Stop(), 0);
  ASSERT_TRUE(bob.Start());
  // After a restart, bob still reports the deletion without help from the host, which is gone.
  EXPECT_TRUE(Eventually(deleted_shown, 15s)) << bob.Status().phase << ": " << bob.Status().error;
}

}  // namespace
}  // namespace fwk::daemon
