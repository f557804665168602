/*
 * Tests team switching at the file level. RequestSwitch and WriteSwitch leave a switch.json in the
 * teams directory, and ApplySwitch consumes it at the next start. ApplySwitch parks the data dir's
 * team under teams/<id> with a parked.json summary, and then either moves a parked team back into
 * the data dir or leaves the invite code in pending-join for takePendingJoin. Teams are built as
 * Trees, maps from relative path to file text, and read back through Contents for comparison.
 * detail::ApplySwitch calls a callback before each step, which lets the kill test stop it part way
 * and check that a plain ApplySwitch afterwards finds every team whole.
 */
#include "daemon/switching.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "support/files.h"
#include "team/records.h"

namespace fwk::daemon {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Creates parent directories so an entry several levels deep is written in one call; binary mode
// stores the text byte for byte.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A read failure becomes its error text in angle brackets, so a missing file shows up as a
// mismatch in a Tree comparison instead of stopping the test.
std::string Slurp(const fs::path& p) {
  auto text = ReadFile(p);
  return text ? *text : "<" + text.error().Text() + ">";
}

using support::Mode;

// What a team is made of, leaving out what may come and go around it:
// half-written files, the parked summary and a pending invite.
Tree Contents(const fs::path& dir) {
  Tree out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing; it yields an empty Tree. Keys
  // are paths relative to dir and directories map to <dir>.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Only the first component is tested, so everything under a skipped directory is skipped too:
    // staging.tmp/part has top staging.tmp, and disable_recursion_pending keeps the walk out of
    // it.
    std::string top = rel.substr(0, rel.find('/'));
    if (top.ends_with(".tmp") || top == "parked.json" || top == "pending-join") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : Slurp(it->path());
  }
  return out;
}

// Sorted names of dir's direct entries, empty when dir is missing, so iteration order never
// affects a comparison.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> IDs(const std::vector<api::ParkedTeam>& teams) {
  std::vector<std::string> out;
  for (const auto& t : teams) out.push_back(t.id);
  return out;
}

// A team's data directory as the daemon leaves it: membership, host record,
// coordination server identity, node state, piece cache.
Tree TeamFiles(const std::string& name, const std::string& role) {
  // Every file depends on the name, down to the 4096 bytes of its first letter in the cache piece,
  // so Alpha's and Beta's trees differ file by file.
  team::Local local;
  local.role = role;
  local.team = name;
  local.me = {"ana", "Ana " + name};
  local.fingerprint = "fp-" + name;
  local.server = "https://" + name + ".example";
  Tree t{{"local.json", json::Encode(local, 2)},
         {"node/tailnet.state", "node of " + name},
         {"cache/pieces/ab/abcdef@0123", std::string(4096, name[0])}};
  // Only a host gets host.json and the control directory, so tests can see a parked host keep its
  // control state.
  if (role == team::kRoleHost) {
    t["host.json"] = R"({"team":")" + name + R"(","members":[],"shares":{},"version":3})";
    t["control/noise_private.key"] = "privkey:" + name;
    t["control/db.sqlite"] = "db of " + name;
  }
  return t;
}

// Contents lists each directory as a <dir> entry, so expected trees need one per ancestor:
// cache/pieces/ab/abcdef@0123 adds cache, cache/pieces and cache/pieces/ab.
Tree WithDirs(const Tree& files) {
  Tree out = files;
  for (const auto& [rel, _] : files) {
    for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) out[p.string()] = "<dir>";
  }
  return out;
}

void WriteTree(const fs::path& dir, const Tree& files) {
  fs::create_directories(dir);
  for (const auto& [rel, text] : files) Put(dir / rel, text);
}

// The id defaults to empty, as parking writes it; the listing test shows the id comes from the
// directory name, not this field.
std::string ParkedJSON(const std::string& team, const std::string& when, const std::string& id = "") {
  api::ParkedTeam rec{.id = id,
                      .team = team,
                      .role = "member",
                      .me = {"ana", "Ana"},
                      .fingerprint = "fp-" + team,
                      .parked_at = *ParseTime(when)};
  return json::Encode(rec, 2);
}

class SwitchTest : public ::testing::Test {
 protected:
  // data_ and teams_ are siblings under one temporary root, so removing root_ resets both.
  void SetUp() override {
    data_ = (root_ / "fwkd").string();
    teams_ = (root_ / "teams").string();
  }

  // A team as parking leaves it: its files and a summary.
  void Parked(const std::string& id, const Tree& files, const std::string& team, const std::string& when) {
    WriteTree(fs::path(teams_) / id, files);
    Put(fs::path(teams_) / id / "parked.json", ParkedJSON(team, when));
  }
  // The raw text of switch.json, or nullopt when no request is pending.
  std::optional<std::string> Request() {
    auto text = ReadFile(fs::path(teams_) / "switch.json");
    return text ? std::optional(*text) : std::nullopt;
  }
  void Apply() {
    auto s = ApplySwitch(data_, teams_);
    ASSERT_TRUE(s) << s.error().Text();
  }

  support::TempDir tmp_{"fwk-switch"};
  fs::path root_ = tmp_.path;
  std::string data_, teams_;
};

// --- Requesting a switch ---------------------------------------------------

TEST_F(SwitchTest, RequestValidatesAndWrites) {
  Parked("beta-a1b2c3", TeamFiles("Beta", "member"), "Beta", "2025-01-02T03:04:05Z");
  fs::create_directories(fs::path(teams_) / "ghost-abcdef");  // no summary: not a team we can return to

  // Three check outcomes: a team never joined, the team this computer is in now, and one it has
  // parked.
  api::InviteCheck fresh{.team = "", .display = "", .expires = 0, .current = false, .parked = ""};
  api::InviteCheck current{.team = "Alpha", .display = "", .expires = 0, .current = true, .parked = ""};
  api::InviteCheck parked{.team = "Beta", .display = "", .expires = 0, .current = false, .parked = "beta-a1b2c3"};
  struct Case {
    const char* name;
    const char* code;
    const char* parked;
    Result<api::InviteCheck> check;
    const char* want_err;      // nullptr: success
    const char* want_request;  // switch.json after success
    const char* asked;         // the code the invite check saw
  };
  // The check records the code it was given. asked stays empty when it is never called, as for
  // parked ids and input refused up front, and codes are trimmed before being checked and written.
  const Case cases[] = {
      {"both", "fwc_v2_x", "beta-a1b2c3", fresh, "choose an invite or a parked team, not both", nullptr, ""},
      {"parked team", "", "  beta-a1b2c3\n", fresh, nullptr, R"({"parked":"beta-a1b2c3"})", ""},
      {"unknown parked team", "", "gamma-000000", fresh, "that team is no longer on this computer", nullptr, ""},
      {"parked team without summary", "", "ghost-abcdef", fresh, "that team is no longer on this computer", nullptr,
       ""},
      {"path for a parked team", "", "../fwkd", fresh, "that team is no longer on this computer", nullptr, ""},
      {"no code", " \t", "", fresh, "paste an invite code", nullptr, ""},
      {"code of the current team", "fwc_v2_x", "", current, "this computer is already in Alpha", nullptr, "fwc_v2_x"},
      {"code of a parked team", "fwc_v2_x", "", parked, nullptr, R"({"parked":"beta-a1b2c3"})", "fwc_v2_x"},
      {"new code, trimmed", "  fwc_v2_new \n", "", fresh, nullptr, R"({"code":"fwc_v2_new"})", "fwc_v2_new"},
      {"check fails", "fwc_v2_x", "", Fail("the team's host computer is offline"),
       "the team's host computer is offline", nullptr, "fwc_v2_x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    auto check = [&](std::string_view code) {
      asked = code;
      return c.check;
    };
    auto s = RequestSwitch(teams_, c.code, c.parked, check);
    if (c.want_err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want_err);
      // A refused request must leave no switch.json behind.
      EXPECT_EQ(Request(), std::nullopt);
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(Request(), c.want_request);
      // Removing the request keeps the cases independent.
      fs::remove(fs::path(teams_) / "switch.json");
    }
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(SwitchTest, WriteNeedsExactlyOne) {
  // Neither and both are refused alike before anything is created, so the teams directory must not
  // exist afterwards.
  for (auto [code, parked] : {std::pair{"", ""}, std::pair{"fwc_v2_x", "beta-a1b2c3"}}) {
    auto s = WriteSwitch(teams_, code, parked);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "switch needs an invite code or a parked team, not both");
  }
  EXPECT_FALSE(fs::exists(teams_));

  ASSERT_TRUE(WriteSwitch(teams_, "fwc_v2_x", ""));
  // A good write creates the teams directory as 0700 and switch.json as 0600, and nothing else.
  EXPECT_EQ(Mode(teams_), 0700u);
  EXPECT_EQ(Mode(fs::path(teams_) / "switch.json"), 0600u);
  EXPECT_EQ(Names(teams_), std::vector<std::string>{"switch.json"});
}

// --- Applying it at the next start -----------------------------------------

TEST_F(SwitchTest, AcrossRestartsNothingIsLost) {
  Tree beta = TeamFiles("Beta", "member");
  WriteTree(data_, beta);

  // Beta -> a new team by invite.
  ASSERT_TRUE(WriteSwitch(teams_, "fwc_v2_alpha", ""));
  // An invite switch parks Beta under an id starting with its lowercased name, copies its files
  // whole and leaves only pending-join in the data dir.
  Apply();
  auto parked = ListParked(teams_);
  ASSERT_EQ(parked.size(), 1u);
  std::string beta_id = parked[0].id;
  EXPECT_TRUE(beta_id.starts_with("beta-")) << beta_id;
  EXPECT_TRUE(ValidParkedID(beta_id)) << beta_id;
  EXPECT_EQ(parked[0].team, "Beta");
  EXPECT_EQ(parked[0].role, "member");
  EXPECT_EQ(parked[0].me, (team::Member{"ana", "Ana Beta"}));
  EXPECT_EQ(parked[0].fingerprint, "fp-Beta");
  EXPECT_LT(Now() - parked[0].parked_at, std::chrono::minutes(1));
  fs::path beta_dir = fs::path(teams_) / beta_id;
  EXPECT_EQ(Contents(beta_dir), WithDirs(beta));
  auto summary = json::Parse(Slurp(beta_dir / "parked.json"));
  ASSERT_TRUE(summary);
  // The summary on disk carries an empty id; the directory name identifies the team.
  EXPECT_EQ((*summary)["id"], "");
  EXPECT_EQ(Mode(beta_dir / "parked.json"), 0600u);
  EXPECT_EQ(Mode(beta_dir), 0700u);
  // The request is consumed, and the code waits in pending-join for the next daemon.
  EXPECT_EQ(Names(data_), std::vector<std::string>{"pending-join"});
  EXPECT_EQ(Mode(fs::path(data_) / "pending-join"), 0600u);
  EXPECT_EQ(Request(), std::nullopt);

  // The new daemon joins with the code; joining makes Alpha.
  EXPECT_EQ(takePendingJoin(data_), "fwc_v2_alpha");
  // From here the data dir holds Alpha as a host team, which the next switch parks.
  Tree alpha = TeamFiles("Alpha", "host");
  WriteTree(data_, alpha);

  // Alpha -> back to Beta.
  ASSERT_TRUE(RequestSwitch(teams_, "", beta_id, nullptr));
  // Switching to a parked id moves Beta's files back, drops its summary and its directory under
  // teams, and parks Alpha with role host.
  Apply();
  EXPECT_EQ(Contents(data_), WithDirs(beta));
  EXPECT_FALSE(fs::exists(fs::path(data_) / "parked.json"));
  EXPECT_FALSE(fs::exists(beta_dir));
  parked = ListParked(teams_);
  ASSERT_EQ(parked.size(), 1u);
  std::string alpha_id = parked[0].id;
  EXPECT_EQ(parked[0].role, "host");
  EXPECT_EQ(Contents(fs::path(teams_) / alpha_id), WithDirs(alpha));

  // Beta -> Alpha again, by pasting Alpha's invite: no new join.
  auto check = [&](std::string_view) -> Result<api::InviteCheck> {
    // The check reports Alpha as parked under alpha_id, so the request names the parked team and
    // Apply restores Alpha with no pending-join.
    return api::InviteCheck{.team = "Alpha", .display = "", .expires = 0, .current = false, .parked = alpha_id};
  };
  ASSERT_TRUE(RequestSwitch(teams_, "fwc_v2_alpha", "", check));
  Apply();
  EXPECT_EQ(Contents(data_), WithDirs(alpha));
  EXPECT_FALSE(fs::exists(fs::path(data_) / "pending-join"));
  EXPECT_EQ(IDs(ListParked(teams_)).size(), 1u);
  EXPECT_EQ(Contents(fs::path(teams_) / ListParked(teams_)[0].id), WithDirs(beta));
}

TEST_F(SwitchTest, FromNoTeamClearsTheDataDirAndParksNothing) {
  // With no local.json, or one with an empty role, there is no team to park. Everything, .tmp
  // entries and an old pending-join included, gives way to the new pending-join, and teams stays
  // empty once the request is consumed.
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "local.json without a role" : "no local.json");
    Tree junk{{"node/tailnet.state", "half-joined"}, {"cache/x", "y"}, {"stray.tmp", "z"}, {"pending-join", "old"}};
    if (with_record) junk["local.json"] = json::Encode(team::Local{}, 2);
    WriteTree(data_, junk);
    ASSERT_TRUE(WriteSwitch(teams_, "fwc_v2_new", ""));
    Apply();
    EXPECT_EQ(Names(data_), std::vector<std::string>{"pending-join"});
    EXPECT_EQ(Slurp(fs::path(data_) / "pending-join"), "fwc_v2_new");
    EXPECT_EQ(Names(teams_), std::vector<std::string>{});
    // Reset between the two rounds.
    fs::remove_all(data_);
  }
}

// Leftover .tmp entries stay in the data dir rather than travelling with the parked team, and a
// stale pending-join is dropped when a parked team is restored.
TEST_F(SwitchTest, HalfWrittenFilesAndPendingJoinStay) {
  Tree alpha = TeamFiles("Alpha", "host");
  WriteTree(data_, alpha);
  Put(fs::path(data_) / "local.json.tmp", "half of alpha's local.json");
  Put(fs::path(data_) / "staging.tmp" / "part", "half a dir");
  Put(fs::path(data_) / "pending-join", "fwc_v2_stale");
  Tree beta = TeamFiles("Beta", "member");
  Parked("beta-a1b2c3", beta, "Beta", "2025-01-02T03:04:05Z");
  Put(fs::path(teams_) / "beta-a1b2c3" / "host.json.tmp", "half of beta's host.json");

  ASSERT_TRUE(WriteSwitch(teams_, "", "beta-a1b2c3"));
  Apply();
  auto parked = ListParked(teams_);
  ASSERT_EQ(parked.size(), 1u);
  fs::path alpha_dir = fs::path(teams_) / parked[0].id;
  for (const char* name : {"local.json.tmp", "staging.tmp", "pending-join"}) {
    EXPECT_FALSE(fs::exists(alpha_dir / name)) << name;
  }
  EXPECT_EQ(Contents(alpha_dir), WithDirs(alpha));
  EXPECT_EQ(Contents(data_), WithDirs(beta));
  EXPECT_EQ(Slurp(fs::path(data_) / "local.json.tmp"), "half of alpha's local.json");
  EXPECT_EQ(Slurp(fs::path(data_) / "staging.tmp" / "part"), "half a dir");
  EXPECT_FALSE(fs::exists(fs::path(data_) / "pending-join"));
}

// Each malformed or path-like request fails with its message, and is deleted so that the next
// ApplySwitch succeeds doing nothing. Alpha stays in place and Beta stays parked; ../fwkd, a path
// through beta-a1b2c3 and the summary-less ghost-abcdef all count as not found.
TEST_F(SwitchTest, BadRequestIsReportedOnce) {
  Tree alpha = TeamFiles("Alpha", "host");
  Parked("beta-a1b2c3", TeamFiles("Beta", "member"), "Beta", "2025-01-02T03:04:05Z");
  fs::create_directories(fs::path(teams_) / "ghost-abcdef");
  struct Case {
    const char* request;
    const char* want;  // the error, or its start when it ends in ": "
  } cases[] = {
      {"{not json", "bad switch request: "},
      {"[]", "bad switch request: "},
      {"{}", "bad switch request"},
      {R"({"code":" ","parked":""})", "bad switch request"},
      {R"({"code":"fwc_v2_x","parked":"beta-a1b2c3"})", "bad switch request"},
      {R"({"parked":"../fwkd"})", R"(parked team "../fwkd" not found)"},
      {R"({"parked":"beta-a1b2c3/../../fwkd"})", R"(parked team "beta-a1b2c3/../../fwkd" not found)"},
      {R"({"parked":"ghost-abcdef"})", R"(parked team "ghost-abcdef" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    WriteTree(data_, alpha);
    Put(fs::path(teams_) / "switch.json", c.request);
    auto s = ApplySwitch(data_, teams_);
    ASSERT_FALSE(s);
    std::string want = c.want;
    // Messages ending in ': ' carry the parser's own text after them, so only the prefix is
    // compared.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(s.error().Text().starts_with(want)) << s.error().Text();
    } else {
      EXPECT_EQ(s.error().Text(), want);
    }
    EXPECT_EQ(Request(), std::nullopt);
    EXPECT_TRUE(ApplySwitch(data_, teams_)) << "the next start sees nothing";
    EXPECT_EQ(Contents(data_), WithDirs(alpha));
    EXPECT_EQ(IDs(ListParked(teams_)), std::vector<std::string>{"beta-a1b2c3"});
  }
}

// A local.json that does not decode makes ApplySwitch fail without moving anything: the control
// key file stays put and nothing is parked.
TEST_F(SwitchTest, UnreadableMembershipMovesNothing) {
  Put(fs::path(data_) / "local.json", "{broken");
  Put(fs::path(data_) / "control/noise_private.key", "the team's identity");
  Tree before = Contents(data_);
  ASSERT_TRUE(WriteSwitch(teams_, "fwc_v2_x", ""));
  EXPECT_FALSE(ApplySwitch(data_, teams_));
  EXPECT_EQ(Contents(data_), before);
  EXPECT_EQ(Names(teams_), std::vector<std::string>{});
}

// A kill can come between any two changes on disk. Whatever step it hits,
// the next start finds every team whole, in one place, and findable.
TEST_F(SwitchTest, KillAtAnyStepLosesNoTeam) {
  Tree alpha = TeamFiles("Alpha", "host");
  Tree beta = TeamFiles("Beta", "member");
  struct Scenario {
    const char* name;
    const char* code;
    const char* parked;
  } scenarios[] = {{"to a parked team", "", "beta-a1b2c3"}, {"to an invite", "fwc_v2_x", ""}};
  for (const Scenario& sc : scenarios) {
    auto setup = [&] {
      fs::remove_all(root_);
      fs::create_directories(root_);
      WriteTree(data_, alpha);
      Put(fs::path(data_) / "local.json.tmp", "junk");
      Put(fs::path(data_) / "pending-join", "fwc_v2_stale");
      Parked("beta-a1b2c3", beta, "Beta", "2025-01-02T03:04:05Z");
      Put(fs::path(teams_) / "beta-a1b2c3" / "cache.tmp", "junk");
      ASSERT_TRUE(WriteSwitch(teams_, sc.code, sc.parked));
    };
    std::vector<std::string> steps;
    setup();
    // A first, uninterrupted run records the name of each step the callback sees; the names later
    // label where a run is cut off.
    auto all = detail::ApplySwitch(data_, teams_, [&](std::string_view step) {
      steps.emplace_back(step);
      return true;
    });
    ASSERT_TRUE(all) << all.error().Text();
    ASSERT_GE(steps.size(), 5u);

    // kill runs from 0 to steps.size(). The callback allows the first kill steps and refuses the
    // next: 0 stops before any change, 2 allows steps 0 and 1 and refuses the third, and
    // steps.size() lets the run finish.
    for (size_t kill = 0; kill <= steps.size(); ++kill) {
      SCOPED_TRACE(std::string(sc.name) + ", killed before " + (kill < steps.size() ? steps[kill] : "the end"));
      setup();
      size_t seen = 0;
      (void)detail::ApplySwitch(data_, teams_, [&](std::string_view) { return seen++ < kill; });
      // A plain ApplySwitch acts as the next start and has to succeed on whatever the cut-off run
      // left.
      Apply();  // the next start

      std::vector<Tree> found;
      // A decodable local.json with a role means the data dir holds a team, whose Contents joins
      // the parked teams' in found.
      auto local = json::Decode<team::Local>(Slurp(fs::path(data_) / "local.json"));
      if (local && !local->role.empty()) {
        found.push_back(Contents(data_));
      } else {
        // No team here, so nothing of one may linger: the next switch clears it.
        for (const std::string& name : Names(data_)) {
          EXPECT_TRUE(name.ends_with(".tmp") || name == "pending-join") << name;
        }
      }
      auto parked = ListParked(teams_);
      for (const auto& t : parked) found.push_back(Contents(fs::path(teams_) / t.id));
      std::vector<std::string> in_teams = Names(teams_);
      // Apart from a remaining switch.json, each entry under teams must be a listed parked team,
      // so no half-moved directory hides there.
      std::erase(in_teams, "switch.json");
      auto ids = IDs(parked);
      std::ranges::sort(ids);
      EXPECT_EQ(in_teams, ids) << "every directory there is a listed team";

      // Sorted, the check ignores which team ended up where: Alpha and Beta must each appear once
      // and whole, and Contents already leaves out .tmp junk, summaries and pending-join.
      std::ranges::sort(found);
      std::vector<Tree> want{WithDirs(alpha), WithDirs(beta)};
      std::ranges::sort(want);
      EXPECT_EQ(found, want);
    }
  }
}

// --- Parked teams ------------------------------------------------------------

TEST_F(SwitchTest, ParkedListNewestFirstSkippingWhatCannotBeRead) {
  // A missing teams directory gives an empty list, not an error.
  EXPECT_TRUE(ListParked(teams_).empty()) << "no teams directory";
  Parked("a-000001", {}, "A", "2024-01-01T00:00:00Z");
  Parked("b-000002", {}, "B", "2025-06-01T00:00:00.5Z");
  Parked("c-000003", {}, "C", "2023-01-01T00:00:00Z");
  // B's summary now names zzz-999999, yet the expected list says b-000002: the listing takes the
  // id from the directory name.
  Put(fs::path(teams_) / "b-000002" / "parked.json", ParkedJSON("B", "2025-06-01T00:00:00.5Z", "zzz-999999"));
  fs::create_directories(fs::path(teams_) / "d-000004");  // no summary
  Put(fs::path(teams_) / "e-000005" / "parked.json", "{\"team\":");
  Put(fs::path(teams_) / "f-000006" / "parked.json", R"({"parkedAt":"yesterday"})");
  fs::create_directory_symlink(fs::path(teams_) / "b-000002", fs::path(teams_) / "g-000007");
  Parked("Upper.Case", {}, "U", "2026-01-01T00:00:00Z");
  Put(fs::path(teams_) / "h-000008", ParkedJSON("H", "2026-01-01T00:00:00Z"));  // a file
  Put(fs::path(teams_) / "switch.json", R"({"code":"x"})");

  auto parked = ListParked(teams_);
  // Only a, b and c are listed: d has no summary, e's does not parse, f's time does not parse,
  // g-000007 links to b's directory, Upper.Case is no valid id, h-000008 is a file and switch.json
  // is the request. Newest first: 2025, 2024, 2023.
  EXPECT_EQ(IDs(parked), (std::vector<std::string>{"b-000002", "a-000001", "c-000003"}));
  ASSERT_FALSE(parked.empty());
  EXPECT_EQ(parked[0].team, "B");
  // The first 20 encoded bytes show id written before team, holding the directory name.
  EXPECT_EQ(json::Encode(parked[0]).substr(0, 20), R"({"id":"b-000002","te)");
}

// Two teams both named Alpha get distinct alpha- ids, and the one parked second lists first.
TEST_F(SwitchTest, ParkedTeamsOfOneNameGetTheirOwnIDs) {
  for (int i = 0; i < 2; ++i) {
    Tree team = TeamFiles("Alpha", "member");
    team["node/tailnet.state"] = "node " + std::to_string(i);
    WriteTree(data_, team);
    ASSERT_TRUE(WriteSwitch(teams_, "fwc_v2_x", ""));
    Apply();
    // Removing pending-join between rounds leaves the data dir holding only Alpha's files for the
    // next switch.
    fs::remove(fs::path(data_) / "pending-join");
  }
  auto parked = ListParked(teams_);
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_NE(parked[0].id, parked[1].id);
  EXPECT_TRUE(parked[0].id.starts_with("alpha-") && parked[1].id.starts_with("alpha-"));
  EXPECT_EQ(Slurp(fs::path(teams_) / parked[0].id / "node/tailnet.state"), "node 1") << "newest first";
}

TEST(ParkedID, OnlyNamesParkingMakes) {
  // Accepted: a lowercase name of letters, digits and single hyphens, then a hyphen and six
  // lowercase hex digits. Refused: empty or leading-hyphen names, a bare suffix, uppercase or
  // five-digit suffixes, underscores, slashes, a leading dot, doubled hyphens, switch.json and a
  // 33-character name.
  for (const char* ok : {"alpha-a1b2c3", "my-team-2-000000", "member-ffffff"}) EXPECT_TRUE(ValidParkedID(ok)) << ok;
  for (const char* bad :
       {"", "a1b2c3", "-a1b2c3", "alpha-A1B2C3", "alpha-a1b2c", "alpha_a1b2c3", "../a-a1b2c3", "al/pha-a1b2c3",
        ".alpha-a1b2c3", "alpha--a1b2c3", "switch.json", "abcdefghijabcdefghijabcdefghijabc-a1b2c3"}) {
    EXPECT_FALSE(ValidParkedID(bad)) << bad;
  }
}

TEST_F(SwitchTest, PendingJoinIsTakenOnce) {
  // With no file it returns an empty string; with one, the code comes back trimmed and the file is
  // removed, so a second call gets nothing.
  EXPECT_EQ(takePendingJoin(data_), "");
  Put(fs::path(data_) / "pending-join", "  fwc_v2_abc\n");
  EXPECT_EQ(takePendingJoin(data_), "fwc_v2_abc");
  EXPECT_FALSE(fs::exists(fs::path(data_) / "pending-join"));
  EXPECT_EQ(takePendingJoin(data_), "");
}

}  // namespace
}  // namespace fwk::daemon
