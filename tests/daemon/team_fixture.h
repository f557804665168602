// A team test's world: the relay, and computers added as the test needs
// them; their logs are printed when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "team_harness.h"

namespace fwk::daemon::testing {

class TeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Certs::Get().error, "");
    relay_ = std::make_unique<Relay>(dir_.path / "relayd.log");
    ASSERT_NE(relay_->Address(), "") << relay_->Output();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (Computer& c : computers_) std::cerr << "---- " << c.Name() << " ----\n" << c.Logs();
    if (relay_) std::cerr << "---- relay ----\n" << relay_->Output();
  }

  // A computer that reaches the team through the relay.
  Computer& Add(const std::string& name, std::vector<std::string> extra = {}) {
    auto env = RelayEnv(relay_->Address(), site_address_);
    env.insert(env.end(), extra.begin(), extra.end());
    return computers_.emplace_back(dir_.path, name, std::move(env));
  }

  // Starts `host`, creates the team there, and waits until members can reach
  // it through the relay.
  void CreateTeam(Computer& host, const std::string& team, const std::string& you) {
    if (!host.Running()) {
      ASSERT_TRUE(host.Start()) << host.Logs();
    }
    auto r = host.Fwk({"team", "create", team, you});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(Field(r.out, "phase"), "running") << r.out;
    ASSERT_TRUE(Eventually([&] { return host.Status().relay_up; }, 30s)) << "the relay never carried the team";
  }

  // The code that `fwk invite` prints.
  std::string Invite(Computer& host, const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"invite", name};
    args.insert(args.end(), more.begin(), more.end());
    auto r = host.Fwk(args);
    EXPECT_EQ(r.code, 0) << r.out;
    return Field(r.out, "code");
  }

  // Starts `member` and joins it with the code; the command's output.
  CliResult Join(Computer& member, const std::string& code) {
    if (!member.Running()) {
      EXPECT_TRUE(member.Start()) << member.Logs();
    }
    return member.Fwk({"join", code});
  }

  TempDir dir_;
  std::unique_ptr<Relay> relay_;
  std::string site_address_;
  std::list<Computer> computers_;
};

}  // namespace fwk::daemon::testing
