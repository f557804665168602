// Teams across restarts of fwkd: switching between a parked team and a new
// one, and a daemon killed at random moments of create, join, invite and
// switch, whose files must never be left corrupt.
#include <gtest/gtest.h>

#include <random>

#include "api/records.h"
#include "base/json.h"
#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

class Restart : public TeamFixture {
 protected:
  // The IDs of the devices a person has on a host's team network.
  static std::vector<std::string> DevicesOf(Computer& host, const std::string& user) {
    std::vector<std::string> ids;
    auto devices = host.Api().Devices(Context::Background());
    if (!devices) return {"<" + devices.error().Text() + ">"};
    for (const auto& d : *devices) {
      if (d.user == user) ids.push_back(d.id);
    }
    return ids;
  }

  // Stops fwkd and starts it again.
  static void StopAndStart(Computer& c) {
    ASSERT_EQ(c.Stop(), 0);
    ASSERT_TRUE(c.Start()) << c.Logs();
  }
};

TEST_F(Restart, SwitchingBetweenTeams) {
  Computer& night = Add("night-host");
  CreateTeam(night, "Night Crew", "Ana Lead");
  Computer& day = Add("day-host");
  CreateTeam(day, "Day Shift", "Dee Boss");
  Computer& moe = Add("moe-laptop");
  ASSERT_EQ(Join(moe, Invite(night, "Moe")).code, 0);
  const std::vector<std::string> night_device = DevicesOf(night, "moe");
  ASSERT_EQ(night_device.size(), 1u);

  // A code of the team this computer is in changes nothing.
  auto same = moe.Fwk({"switch", Invite(night, "Moe")});
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.out, "fwk: this computer is already in Night Crew\n");

  // To a new team: Night Crew is parked whole, the code is joined when
  // fwkd starts afresh, which it does by itself.
  auto to_day = moe.Fwk({"switch", Invite(day, "Moe")});
  ASSERT_EQ(to_day.code, 0) << to_day.out;
  ASSERT_TRUE(Eventually([&] { return moe.Status().team == "Day Shift"; }, 60s)) << moe.Status().phase;
  api::Status st = moe.Status();
  EXPECT_EQ(st.phase, "running");
  EXPECT_EQ(st.role, "member");
  ASSERT_EQ(st.parked.size(), 1u);
  EXPECT_EQ(st.parked[0].team, "Night Crew");
  EXPECT_EQ(st.parked[0].role, "member");
  EXPECT_EQ(st.parked[0].me.slug, "moe");
  const std::string night_id = st.parked[0].id;
  for (const char* kept : {"local.json", "node", "cache", "parked.json"}) {
    EXPECT_TRUE(fs::exists(moe.Home() / "teams" / night_id / kept)) << kept;
  }
  const std::vector<std::string> day_device = DevicesOf(day, "moe");
  ASSERT_EQ(day_device.size(), 1u);
  auto listed = moe.Fwk({"parked"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(listed.out.starts_with(night_id + " ")) << listed.out;

  // Back to the parked team: the same device, no new registration.
  ASSERT_EQ(moe.Fwk({"switch", "--parked", night_id}).code, 0);
  ASSERT_TRUE(Eventually([&] { return moe.Status().team == "Night Crew"; }, 60s)) << moe.Status().phase;
  ASSERT_TRUE(moe.WaitPhase("running")) << moe.Status().error;
  st = moe.Status();
  EXPECT_EQ(st.team, "Night Crew");
  EXPECT_EQ(st.me.slug, "moe");
  ASSERT_EQ(st.parked.size(), 1u);
  EXPECT_EQ(st.parked[0].team, "Day Shift");
  EXPECT_TRUE(Eventually([&] { return moe.Status().host_online; }, 30s));
  EXPECT_EQ(DevicesOf(night, "moe"), night_device);

  // A fresh code of the parked team returns to it rather than joining again.
  auto day_code = Invite(day, "Moe");
  ASSERT_EQ(moe.Fwk({"switch", day_code}).code, 0);
  ASSERT_TRUE(Eventually([&] { return moe.Status().team == "Day Shift"; }, 60s));
  EXPECT_TRUE(moe.WaitPhase("running"));
  EXPECT_EQ(DevicesOf(day, "moe"), day_device);
  EXPECT_FALSE(moe.Logs().find("join after switch") != std::string::npos) << moe.Logs();

  // A request that cannot be read is reported by one start only.
  ASSERT_EQ(moe.Stop(), 0);
  ASSERT_TRUE(WriteFileAtomic(moe.Home() / "teams/switch.json", "{not json"));
  ASSERT_TRUE(moe.Start());
  EXPECT_NE(moe.LastLog().find("fwk: switching teams: bad switch request: "), std::string::npos) << moe.LastLog();
  EXPECT_TRUE(moe.WaitPhase("running"));
  EXPECT_EQ(moe.Status().team, "Day Shift");
  StopAndStart(moe);
  EXPECT_EQ(moe.LastLog().find("switching teams"), std::string::npos) << moe.LastLog();
}

// Every JSON state file under a home decodes as its record.
void ExpectWhole(const Computer& c) {
  std::vector<fs::path> dirs{c.DataDir()};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c.Home() / "teams", ec)) {
    if (e.is_directory()) dirs.push_back(e.path());
  }
  for (const fs::path& d : dirs) {
    if (auto text = ReadFile(d / "local.json")) {
      EXPECT_TRUE(json::Decode<team::Local>(*text)) << d / "local.json" << ":\n" << *text;
    }
    if (auto text = ReadFile(d / "host.json")) {
      EXPECT_TRUE(json::Decode<team::HostState>(*text)) << d / "host.json" << ":\n" << *text;
    }
    if (d != c.DataDir()) {
      auto text = ReadFile(d / "parked.json");
      if (text) {
        EXPECT_TRUE(json::Decode<api::ParkedTeam>(*text)) << d / "parked.json" << ":\n" << *text;
      } else {
        // A team half way into or out of parking has its local.json still.
        EXPECT_TRUE(fs::exists(d / "local.json")) << d << " holds neither a team nor its summary";
      }
    }
  }
}

TEST_F(Restart, KilledAtRandomMomentsLeavesNothingCorrupt) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto moment = [&] { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)); };

  Computer& night = Add("night-host");
  CreateTeam(night, "Night Crew", "Ana Lead");
  Computer& day = Add("day-host");
  CreateTeam(day, "Day Shift", "Dee Boss");
  Computer& moe = Add("moe-laptop");
  ASSERT_EQ(Join(moe, Invite(night, "Moe")).code, 0);

  // Runs the command, kills fwkd somewhere in its course, and starts it again.
  auto kill_during = [&](Computer& c, std::vector<std::string> args) {
    if (!c.Running()) {
      ASSERT_TRUE(c.Start());
    }
    Process cli("fwk", std::move(args), c.Env(), c.Home() / "killed-cli.log");
    std::this_thread::sleep_for(moment());
    c.Kill();
    cli.Wait(30s);
    ExpectWhole(c);
    ASSERT_TRUE(c.Start()) << c.Logs();
    ExpectWhole(c);
  };

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Computer& creator = Add("creator-" + std::to_string(round));
    kill_during(creator, {"team", "create", "Crew " + std::to_string(round), "Cy"});
    creator.Kill();

    Computer& joiner = Add("joiner-" + std::to_string(round));
    kill_during(joiner, {"join", Invite(night, "Jo " + std::to_string(round))});
    joiner.Kill();

    kill_during(day, {"invite", "Guest " + std::to_string(round)});
    ASSERT_TRUE(day.WaitPhase("running")) << day.Status().error;

    // The switch itself is one small write; a kill matters most while fwkd
    // starts afresh and applies it.
    api::Status st = moe.Status();
    std::vector<std::string> to;
    if (!st.parked.empty()) to = {"switch", "--parked", st.parked[0].id};
    else to = {"switch", Invite(st.fingerprint == day.Status().fingerprint ? night : day, "Moe")};
    auto asked = moe.Fwk(to);
    ASSERT_EQ(asked.code, 0) << asked.out;
    std::this_thread::sleep_for(moment());
    moe.Kill();
    ExpectWhole(moe);
    ASSERT_TRUE(moe.Start()) << moe.Logs();
    ExpectWhole(moe);
  }
}

}  // namespace
}  // namespace fwk::daemon
