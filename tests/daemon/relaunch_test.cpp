// fwkd carries out a team switch itself: it starts afresh in the same
// process once the switch is answered.
#include <gtest/gtest.h>

#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

class Relaunch : public TeamFixture {
 protected:
  // Until the computer runs `team` in `role`.
  bool Runs(Computer& c, const std::string& team, const std::string& role) {
    return Eventually(
        [&] {
          api::Status st = c.Status();
          return st.team == team && st.role == role && st.phase == "running";
        },
        90s);
  }
};

TEST_F(Relaunch, SwitchTakesEffectWithoutAnyoneRestartingFwkd) {
  Computer& studio = Add("studio");
  CreateTeam(studio, "Night Crew", "Ana Lead");
  Computer& day = Add("day-host");
  CreateTeam(day, "Day Crew", "Cleo");

  auto r = studio.Fwk({"switch", Invite(day, "Ana")});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(Runs(studio, "Day Crew", "member")) << studio.Status().phase;
  api::Status st = studio.Status();
  ASSERT_EQ(st.parked.size(), 1u);
  EXPECT_EQ(st.parked[0].team, "Night Crew");
  EXPECT_EQ(st.parked[0].role, "host");

  // Back to the parked team, which the same process hosts again.
  r = studio.Fwk({"switch", "--parked", st.parked[0].id});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(Runs(studio, "Night Crew", "host")) << studio.Status().phase;
  st = studio.Status();
  ASSERT_EQ(st.parked.size(), 1u);
  EXPECT_EQ(st.parked[0].team, "Day Crew");
  EXPECT_TRUE(studio.Running()) << "fwkd ended instead of starting afresh";
}

}  // namespace
}  // namespace fwk::daemon
