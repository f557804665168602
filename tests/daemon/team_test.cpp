// Creating and joining a team with real computers: one fwkd per computer,
// members reaching the host through the real relay over TLS.
#include <gtest/gtest.h>

#include "base/json.h"
#include "net/client.h"
#include "team/invite.h"
#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

// Splits output at each newline and drops empty pieces, so blank lines and the final newline add
// no rows; for example "a\n\nb\n" gives {"a", "b"}, which lets a test compare the result with an
// exact vector of rows.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Gives the TEST_F cases below a name of their own over TeamFixture.
class Team : public TeamFixture {};

// A key straight from the host's coordination server, with a lifetime no
// invitation offers, through its administrative socket.
std::string ShortLivedCode(Computer& host, const std::string& user, Clock::duration life) {
  // Talks to the host's coordination server over its unix socket in the data directory. It makes
  // the user first, then a single-use, non-ephemeral key that expires at Now() plus life. The key
  // is wrapped in an invite that carries the host's fingerprint. The result is "" if either call
  // fails.
  net::ClientOptions o;
  o.unix_socket = (host.DataDir() / "control/run/control.sock").string();
  net::Client admin(o);
  auto call = [&](const std::string& path, const json::Value& body) -> json::Value {
    auto r = admin.Do(Context::Background().WithTimeout(10s),
                      net::ClientRequest{.method = "POST", .url = "http://control" + path, .body = json::Encode(body)});
    // A transport error, a non-200 status or an unparsable body all come back as an empty value,
    // so the contains checks below fail and the function returns "".
    if (!r || r->status != 200) return {};
    return json::Parse(r->body).value_or(json::Value{});
  };
  json::Value u = call("/v1/users", {{"name", user}});
  if (!u.contains("user")) return "";
  json::Value k = call("/v1/preauthkeys", {{"user", u["user"]["id"]},
                                           {"reusable", false},
                                           {"ephemeral", false},
                                           {"expiration", FormatTime(Now() + life)}});
  if (!k.contains("preAuthKey")) return "";
  team::Invite invite;
  // The fingerprint from the host's status ties the code to this host, as in codes that fwk invite
  // prints.
  invite.fingerprint = host.Status().fingerprint;
  invite.key = k["preAuthKey"]["key"];
  return invite.Encode();
}

TEST_F(Team, HostAndTwoMembersThroughTheRelay) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  api::Status hs = host.Status();
  EXPECT_EQ(hs.role, "host");
  EXPECT_EQ(hs.me.slug, "ana-lead");
  EXPECT_TRUE(hs.host_online);
  // The host is reached through a subdomain of the relay domain named by its fingerprint.
  EXPECT_EQ(hs.server_url, "https://" + hs.fingerprint + ".relay.test");

  struct Joiner {
    std::string computer, person, slug;
  } joiners[] = {{"bob-laptop", "Bob Editor", "bob-editor"}, {"cleo-desk", "Cleo Colorist", "cleo-colorist"}};
  std::vector<Computer*> members;
  for (const Joiner& j : joiners) {
    auto invite = host.Fwk({"invite", j.person});
    ASSERT_EQ(invite.code, 0) << invite.out;
    std::string code = Field(invite.out, "code");
    // Codes are versioned and embed the host fingerprint, so a prefix check shows which host a
    // code points to.
    ASSERT_TRUE(code.starts_with("fwc_v2_" + hs.fingerprint + "_")) << invite.out;
    EXPECT_EQ(Field(invite.out, "link"), team::SiteURL() + "/join#" + code);
    EXPECT_EQ(Field(invite.out, "member"), j.slug);

    Computer& m = Add(j.computer);
    // The code is wrapped in chat text, so the join command must pick the code out of surrounding
    // words.
    auto joined = Join(m, "Here is your invite: " + code + " (see you there)");
    ASSERT_EQ(joined.code, 0) << joined.out;
    // The current code carries no names: team and identity come from the host.
    api::Status st = m.Status();
    EXPECT_EQ(st.phase, "running");
    EXPECT_EQ(st.role, "member");
    EXPECT_EQ(st.team, "Night Crew");
    EXPECT_EQ(st.me, (team::Member{j.slug, j.person}));
    EXPECT_EQ(st.fingerprint, hs.fingerprint);
    EXPECT_EQ(st.server_url, hs.server_url);
    // Reaching the host online can lag behind the join, so it is polled rather than read once.
    EXPECT_TRUE(Eventually([&] { return m.Status().host_online; }, 30s));

    // A second join on a joined computer is refused with exit status 1 and a message naming its
    // current role.
    auto again = m.Fwk({"join", code});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "fwk: this computer is already in a team (member)\n");
    auto check = m.Api().CheckInvite(Context::Background(), code);
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_TRUE(check->current);
    EXPECT_EQ(check->team, "Night Crew");
    members.push_back(&m);
  }

  const std::vector<std::string> everyone{"ana-lead                 Ana Lead", "bob-editor               Bob Editor",
                                          "cleo-colorist            Cleo Colorist"};
  // Every computer, members included, must reach the full list; Bob joined before Cleo, so his
  // view only matches after it is updated.
  for (Computer* c : {&host, members[0], members[1]}) {
    // Bob's catalog learns of Cleo when the host signals her invitation.
    EXPECT_TRUE(Eventually([&] { return Lines(c->Fwk({"members"}).out) == everyone; }, 30s))
        << c->Name() << ":\n" << c->Fwk({"members"}).out;
  }

  auto devices = host.Fwk({"devices"});
  ASSERT_EQ(devices.code, 0) << devices.out;
  auto rows = Lines(devices.out);
  // One row per computer in join order: studio, bob-laptop, cleo-desk; each row starts with the
  // computer name, holds the member slug and ends with its online state.
  ASSERT_EQ(rows.size(), 3u) << devices.out;
  const std::pair<const char*, const char*> want[] = {
      {"studio", "ana-lead"}, {"bob-laptop", "bob-editor"}, {"cleo-desk", "cleo-colorist"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(rows[i].starts_with(std::string(want[i].first) + " ")) << rows[i];
    EXPECT_NE(rows[i].find(std::string(" ") + want[i].second + " "), std::string::npos) << rows[i];
    EXPECT_TRUE(rows[i].ends_with(" online")) << rows[i];
  }
  // Listing devices is host-only; a member gets exit status 1.
  auto not_host = members[0]->Fwk({"devices"});
  EXPECT_EQ(not_host.code, 1);
  EXPECT_EQ(not_host.out, "fwk: only the host computer can list devices\n");
}

TEST_F(Team, JoinFailuresInTheUsersWords) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& first = Add("dan-laptop");
  std::string dans = Invite(host, "Dan");
  ASSERT_EQ(Join(first, dans).code, 0);

  // The key lives one second, and the sleep before the cases runs past that, so this code is
  // expired by the time it is used.
  std::string expiring = ShortLivedCode(host, "erin", 1s);
  ASSERT_NE(expiring, "");
  std::string revoked = Invite(host, "Fay");
  // Removing the member named in an unused invite makes that invite revoked.
  ASSERT_EQ(host.Fwk({"remove", "fay"}).code, 0);

  // Another team's server, which a member is pointed at by mistake or malice.
  Computer& rogue = Add("rogue", {"FWK_RELAY=off"});
  // The rogue runs with the relay off, so its server URL is a loopback address, which the impostor
  // case points its joiner at.
  ASSERT_TRUE(rogue.Start());
  ASSERT_EQ(rogue.Fwk({"team", "create", "Look Alike", "Mallory"}).code, 0);
  std::string genuine = Invite(host, "Gus");

  std::this_thread::sleep_for(1s);  // the short-lived key is past its time now
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> env;
    std::string want;
    bool saved;  // whether the join got as far as saving local.json
  } cases[] = {
      {"used", dans, {}, "this invite has already been used; ask for a new one", true},
      {"expired", expiring, {}, "this invite has expired; ask for a new one", true},
      {"revoked", revoked, {}, "this invite isn't valid: check that it was pasted whole, or ask for a new one", true},
      {"impostor",
       genuine,
       {"FWK_CONTROL_URL=" + rogue.Status().server_url},
       "the team server's identity did not match the invite; something may be impersonating it",
       true},
      {"relay-off",
       genuine,
       {"FWK_RELAY=off"},
       "the relay is off, so this computer can't find the team server (set FWK_CONTROL_URL)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh computer named joiner-<case>. This works because computers_ is a
    // std::list, which keeps earlier references such as host and rogue valid as more are added.
    Computer& m = Add(std::string("joiner-") + c.name, c.env);
    auto r = Join(m, c.code);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "fwk: " + c.want + "\n");
    // A failed join leaves no team record behind, whatever stage it reached.
    EXPECT_EQ(m.Local(), team::Local{});
    api::Status st = m.Status();
    EXPECT_EQ(st.role, "");
    EXPECT_EQ(st.phase, "setup");
    // The status error repeats the message only when the join got far enough to save; relay-off
    // fails before that, so its error stays empty.
    EXPECT_EQ(st.error, c.saved ? c.want : "");
  }

  // Nothing of the failed attempt stands in the way of a good code.
  Computer& retry = *std::next(computers_.begin(), 3);
  // Add order is studio, dan-laptop, rogue, then the cases, so index 3 is the first case's
  // computer, which is still running from its failed join.
  ASSERT_EQ(retry.Name(), "joiner-used");
  auto ok = retry.Fwk({"join", genuine});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(retry.Status().me.slug, "gus");
}

TEST_F(Team, WithTheRelayOffMembersUseAFixedControlURL) {
  Computer& host = Add("studio", {"FWK_RELAY=off"});
  ASSERT_TRUE(host.Start());
  // Names made only of spaces or tabs count as missing, for either the team or the person.
  for (auto names : {std::pair<std::string, std::string>{"   ", "Ana"}, {"Night Crew", " \t"}}) {
    auto r = host.Fwk({"team", "create", names.first, names.second});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "fwk: team name and your name are required\n");
  }
  // The rejected attempts leave the host in setup, so the next create still succeeds.
  EXPECT_EQ(host.Status().phase, "setup");
  auto created = host.Fwk({"team", "create", "Night Crew", "Ana Lead"});
  ASSERT_EQ(created.code, 0) << created.out;
  auto again = host.Fwk({"team", "create", "Other", "Ana"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "fwk: this computer is already in a team (host)\n");
  api::Status hs = host.Status();
  // With the relay off the host serves its control URL on loopback over plain HTTP, and saves that
  // URL in its record.
  EXPECT_TRUE(hs.server_url.starts_with("http://127.0.0.1:")) << hs.server_url;
  EXPECT_EQ(host.Local().server, hs.server_url);
  std::string code = Invite(host, "Bob");

  Computer& lost = Add("lost", {"FWK_RELAY=off"});
  ASSERT_TRUE(lost.Start());
  // Without the relay or FWK_CONTROL_URL the invite can't be resolved at all.
  auto check = lost.Api().CheckInvite(Context::Background(), code);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "the relay is off, so this computer can't find the team server (set FWK_CONTROL_URL)");

  Computer& bob = Add("bob-laptop", {"FWK_RELAY=off", "FWK_CONTROL_URL=" + hs.server_url});
  ASSERT_TRUE(bob.Start());
  // With a fixed control URL the check succeeds, but it reports current as false and gives no team
  // name; the team name only appears after the join.
  check = bob.Api().CheckInvite(Context::Background(), code);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_FALSE(check->current);
  EXPECT_EQ(check->team, "");  // the current code carries no team name
  ASSERT_EQ(bob.Fwk({"join", code}).code, 0);
  api::Status st = bob.Status();
  EXPECT_EQ(st.phase, "running");
  EXPECT_EQ(st.team, "Night Crew");
  EXPECT_EQ(st.server_url, hs.server_url);
  EXPECT_FALSE(host.Status().relay_up) << "no relay, no keeper";
}

}  // namespace
}  // namespace fwk::daemon
