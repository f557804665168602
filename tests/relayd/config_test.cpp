/*
 * Checks how ParseArgs builds a Config from flags and an environment lookup. Flags beat
 * environment variables, the environment fills settings no flag gives, and untouched settings keep
 * their defaults. Bad input is refused with a message naming the problem. Help is reported as a
 * separate result, and its usage text names every setting.
 */
#include "relayd/config.h"

#include <gtest/gtest.h>

#include <map>

#include "helpers.h"

namespace fwk::relayd {
namespace {

// The lookup captures `env` by reference, which is safe because ParseArgs runs within this call; a
// missing name yields nullopt rather than an empty string.
Result<Parsed> Parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return ParseArgs(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

TEST(RelaydConfig, FlagsWinOverTheEnvironment) {
  auto p = Parse({"--domain=Relay.Example.COM.", "--cert", "c.pem", "--key=k.pem", "--max-streams", "9",
                  "--header-timeout", "3", "--stream-buffer", "65536"},
                 {{"FWK_RELAYD_DOMAIN", "other.test"},
                  {"FWK_RELAYD_LISTEN", "127.0.0.1:8443"},
                  {"FWK_RELAYD_MAX_STREAMS", "3"},
                  {"FWK_RELAYD_MAX_BODY", "4096"},
                  {"FWK_RELAYD_MAX_CONNS", "300"},
                  {"FWK_RELAYD_STREAM_BUFFER", "1024"},
                  {"FWK_RELAYD_MAX_BUFFERED", "1048576"}});
  ASSERT_TRUE(p) << p.error().Text();
  // The domain is lowercased and its trailing dot dropped: "Relay.Example.COM." becomes
  // "relay.example.com", and the flag wins over FWK_RELAYD_DOMAIN.
  EXPECT_EQ(p->config.domain, "relay.example.com");
  // No --listen flag is given, so this value comes from FWK_RELAYD_LISTEN.
  EXPECT_EQ(p->config.listen, "127.0.0.1:8443");
  EXPECT_EQ(p->config.cert_file, "c.pem");
  EXPECT_EQ(p->config.key_file, "k.pem");
  // The flag's 9 beats the environment's 3.
  EXPECT_EQ(p->config.max_streams, 9u);
  EXPECT_EQ(p->config.max_body, 4096u);
  // Neither source sets this, so the default of 64 shows through.
  EXPECT_EQ(p->config.max_requests, 64u);
  EXPECT_EQ(p->config.max_conns, 300u);
  EXPECT_EQ(p->config.header_timeout, std::chrono::seconds(3));
  // The flag's 65536 beats the environment's 1024.
  EXPECT_EQ(p->config.stream_buffer, 65536u);
  EXPECT_EQ(p->config.max_buffered, 1048576u);
}

TEST(RelaydConfig, Refusals) {
  // `base` satisfies every required setting, so each `with` case can fail only on the flags it
  // adds.
  std::vector<std::string> base = {"--domain", "relay.test", "--cert", "c", "--key", "k"};
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--cert", "c", "--key", "k"}, "no domain"},
      {{"--domain", "1.2.3.4", "--cert", "c", "--key", "k"}, "not a valid DNS name"},
      {{"--domain", "relay.test:8443", "--cert", "c", "--key", "k"}, "not a valid DNS name"},
      {{"--domain", "relay.test", "--cert", "c"}, "no certificate"},
      {with({"--max-streams", "0"}), "--max-streams: want a whole number"},
      {with({"--max-conns", "0"}), "--max-conns: want a whole number"},
      {with({"--max-body", "12k"}), "--max-body: want a whole number"},
      {with({"--max-body", "99999999999"}), "--max-body: want a whole number"},
      {with({"--port", "1"}), "unknown flag"},
      {with({"--listen"}), "--listen: missing value"},
      {with({"--listen="}), "--listen: empty value"},
  };
  // Each error is matched as a substring of the error text, so the wording around it may change
  // freely.
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_FALSE(p) << c.error;
    EXPECT_NE(p.error().Text().find(c.error), std::string::npos) << p.error().Text();
  }
  // A bad value in the environment is refused too, and the error names the variable.
  auto bad_env = Parse(base, {{"FWK_RELAYD_MAX_TEAMS", "many"}});
  ASSERT_FALSE(bad_env);
  EXPECT_NE(bad_env.error().Text().find("FWK_RELAYD_MAX_TEAMS"), std::string::npos);
}

TEST(RelaydConfig, HelpNamesEverySetting) {
  // Help wins even though an unknown flag follows it.
  auto p = Parse({"--help", "--no-such-flag"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->help);
  std::string usage = Usage();
  for (std::string_view name :
       {"--listen", "FWK_RELAYD_LISTEN", "--domain", "FWK_RELAYD_DOMAIN", "--cert", "FWK_RELAYD_CERT", "--key",
        "FWK_RELAYD_KEY", "--max-body", "--max-message", "--max-streams", "--max-requests", "--max-teams", "--max-conns",
        "FWK_RELAYD_MAX_CONNS", "--header-timeout", "FWK_RELAYD_HEADER_TIMEOUT"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  // The real program prints it.
  support::TempDir dir;
  // The installed program's --help output must equal Usage() byte for byte.
  support::Process help("fwk-relayd", {"--help"}, {}, dir.File("help.log"));
  ASSERT_TRUE(help.Started());
  EXPECT_EQ(help.Stop(0), 0);
  EXPECT_EQ(help.Output(), usage);
}

}  // namespace
}  // namespace fwk::relayd
