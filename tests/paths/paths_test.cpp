/*
 * Tests the paths layout. Root, DataDir, Socket, TokenFile and Staging are computed from FWK_HOME,
 * FWK_SOCKET, XDG_DATA_HOME and HOME, which each case sets through ScopedEnv. LockFile and
 * DefaultTeamsDir sit in the parent of the lexically cleaned data dir. The remaining tests cover
 * Clean, the order in which the app group is resolved and that it is fixed per process, the plist
 * key scan, and finding Info.plist above an executable in a temporary bundle.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "paths/bundle.h"

namespace fwk::paths {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) variables for one scope and puts the old
// values back afterwards.
class ScopedEnv {
 public:
  // Each variable's old value, or its absence, is recorded before it is overwritten; the map keys
  // keep any name from being saved twice.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  // Restores every saved variable; one that was unset before is unset again. Both directions
  // change the whole process's environment.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, LayoutFollowsEnvironment) {
  // AppGroup is read once, before any case changes the environment, and the per-process test below
  // shows that later changes do not move it.
  const std::string g = AppGroup();
  struct Case {
    const char* name;
    std::optional<std::string> home, socket, xdg, user_home;
    std::string root, data, sock, token, staging;
  };
  // Expected layouts: FWK_HOME becomes the root as written, trailing slash included, while the
  // paths joined under it are cleaned. FWK_SOCKET moves only the socket, and empty values count as
  // unset. Without FWK_HOME the root is XDG_DATA_HOME/<group> when that is absolute, and
  // HOME/.local/share/<group> otherwise.
  const Case cases[] = {
      {"FWK_HOME moves everything", "/x", {}, {}, "/h",
       "/x", "/x/fwkd", "/x/run/fwkd.sock", "/x/run/token", "/x/staging"},
      {"trailing slash on FWK_HOME", "/x/", {}, {}, "/h",
       "/x/", "/x/fwkd", "/x/run/fwkd.sock", "/x/run/token", "/x/staging"},
      {"FWK_SOCKET moves only the socket", "/x", "/y/s.sock", {}, "/h",
       "/x", "/x/fwkd", "/y/s.sock", "/x/run/token", "/x/staging"},
      {"empty FWK_HOME and FWK_SOCKET count as unset", "", "", {}, "/h",
       "/h/.local/share/" + g, "/h/.local/share/" + g + "/fwkd",
       "/h/.local/share/" + g + "/run/fwkd.sock", "/h/.local/share/" + g + "/run/token",
       "/h/.local/share/" + g + "/staging"},
      {"XDG_DATA_HOME", {}, {}, "/data", "/h",
       "/data/" + g, "/data/" + g + "/fwkd", "/data/" + g + "/run/fwkd.sock",
       "/data/" + g + "/run/token", "/data/" + g + "/staging"},
      {"relative XDG_DATA_HOME is ignored", {}, {}, "rel/data", "/h",
       "/h/.local/share/" + g, "/h/.local/share/" + g + "/fwkd",
       "/h/.local/share/" + g + "/run/fwkd.sock", "/h/.local/share/" + g + "/run/token",
       "/h/.local/share/" + g + "/staging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"FWK_HOME", c.home}, {"FWK_SOCKET", c.socket}, {"XDG_DATA_HOME", c.xdg},
                   {"HOME", c.user_home}});
    EXPECT_EQ(Root(), c.root);
    EXPECT_EQ(DataDir(), c.data);
    EXPECT_EQ(Socket(), c.sock);
    EXPECT_EQ(TokenFile(), c.token);
    EXPECT_EQ(Staging(), c.staging);
    // With the default data dir, lock and teams sit directly in the root.
    EXPECT_EQ(LockFile(DataDir()), Join(c.root, "fwkd.lock"));
    EXPECT_EQ(DefaultTeamsDir(DataDir()), Join(c.root, "teams"));
  }
}

TEST(Paths, LockAndTeamsSitBesideTheDataDir) {
  struct Case {
    std::string data_dir, lock, teams;
  };
  // Only the cleaned data dir's parent matters; the file name is always fwkd.lock. "/d//other/./"
  // cleans to "/d/other", whose parent "/d" gives "/d/fwkd.lock". A name with no parent, or "",
  // gives a bare "fwkd.lock", and "/" stays at the root.
  const Case cases[] = {
      {"/d/fwkd", "/d/fwkd.lock", "/d/teams"},
      {"/d/fwkd/", "/d/fwkd.lock", "/d/teams"},
      {"/d//other/./", "/d/fwkd.lock", "/d/teams"},
      {"/d/x/../fwkd", "/d/fwkd.lock", "/d/teams"},
      {"fwkd", "fwkd.lock", "teams"},
      {"rel/fwkd", "rel/fwkd.lock", "rel/teams"},
      {"/fwkd", "/fwkd.lock", "/teams"},
      {"/", "/fwkd.lock", "/teams"},
      {"", "fwkd.lock", "teams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    EXPECT_EQ(LockFile(c.data_dir), c.lock);
    EXPECT_EQ(DefaultTeamsDir(c.data_dir), c.teams);
  }
}

TEST(Paths, CleanMatchesLexicalRules) {
  // Lexical rules shown here: empty becomes ".", ".." above the root is dropped, and leading ".."
  // in a relative path is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},        {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},     {"./a", "a"},      {"a/./b", "a/b"},
      {"a/../b", "b"},     {"a/..", "."},       {"../a", "../a"},  {"../../a/..", "../.."},
      {"/../a", "/a"},     {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(AppGroup, ResolutionOrder) {
  // Counting calls shows that the bundle lookup runs only when both the environment and build
  // values are empty.
  int bundle_calls = 0;
  auto bundle = [&](std::string value) {
    // The counter is captured by reference so every returned lookup adds to the same count, while
    // each value is copied in.
    return [&bundle_calls, value] {
      ++bundle_calls;
      return value;
    };
  };
  struct Case {
    const char* env;
    const char* build;
    const char* from_bundle;
    const char* want;
    bool bundle_asked;
  };
  const Case cases[] = {
      {"env.group", "build.group", "bundle.group", "env.group", false},
      {"env.group", "", "bundle.group", "env.group", false},
      {"", "build.group", "bundle.group", "build.group", false},
      {"", "", "bundle.group", "bundle.group", true},
      {"", "", "", "group.app.fwk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "|" + c.build + "|" + c.from_bundle);
    bundle_calls = 0;
    EXPECT_EQ(ResolveAppGroup(c.env, c.build, bundle(c.from_bundle)), c.want);
    EXPECT_EQ(bundle_calls, c.bundle_asked ? 1 : 0);
  }
}

TEST(AppGroup, ResolvedOncePerProcess) {
  const std::string first = AppGroup();
  // The changed FWK_APP_GROUP must not show up, because the value from the first call is kept.
  ScopedEnv env({{"FWK_APP_GROUP", first + ".changed"}});
  EXPECT_EQ(AppGroup(), first);
}

// The same dictionary as a binary property list, as some build tools write it.
const char kBinaryPlist[] = "bplist00\xd1\x01\x02[FWKAppGroup[T3.app.fwk\x08\x0b\x17\x00\x00";

TEST(AppGroup, PlistScan) {
  struct Case {
    const char* name;
    std::string plist;
    std::string want;
  };
  // The scan wants the exact key name followed, after only white space, by a non-empty string
  // element, and returns that text as written. A non-string value is skipped in favour of a later
  // match, and an empty result means no match.
  const Case cases[] = {
      {"plain", "<dict><key>FWKAppGroup</key><string>T1.app.fwk</string></dict>", "T1.app.fwk"},
      {"white space between key and string",
       "<dict>\n\t<key>FWKAppGroup</key>\n\t  \r\n<string>T2.app.fwk</string>\n</dict>", "T2.app.fwk"},
      {"value is taken as written", "<key>FWKAppGroup</key><string> spaced \n</string>", " spaced \n"},
      {"first usable match wins",
       "<key>FWKAppGroup</key><true/><key>FWKAppGroup</key><string>second</string>"
       "<key>FWKAppGroup</key><string>third</string>",
       "second"},
      {"empty string element does not match", "<key>FWKAppGroup</key><string></string>", ""},
      {"other keys are not read", "<key>CFBundleIdentifier</key><string>app.fwk</string>", ""},
      {"key name is case-sensitive", "<key>fwkappgroup</key><string>x</string>", ""},
      {"unterminated string", "<key>FWKAppGroup</key><string>abc", ""},
      {"binary property list",
       std::string(kBinaryPlist, sizeof kBinaryPlist - 1), ""},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlistAppGroup(c.plist), c.want) << c.name;
}

TEST(AppGroup, ReadsInfoPlistAboveTheExecutable) {
  fs::path dir = fs::path(::testing::TempDir()) / "paths-bundle";
  fs::remove_all(dir);
  // The executable's directory is Contents/MacOS, and the plist goes one level above it, in
  // Contents.
  fs::create_directories(dir / "X.app/Contents/MacOS");
  std::ofstream(dir / "X.app/Contents/Info.plist")
      << "<?xml version=\"1.0\"?>\n<plist><dict>\n  <key>FWKAppGroup</key>\n  "
         "<string>TEAM.app.fwk</string>\n</dict></plist>\n";
  const std::string d = dir.string();
  struct Case {
    std::string exe, cwd, want;
  };
  // A relative executable path is resolved against `cwd`, so the same relative path works from the
  // bundle's parent but not from /elsewhere. An executable directly in Contents makes the lookup
  // look in X.app, where there is no plist.
  const Case cases[] = {
      {d + "/X.app/Contents/MacOS/exe", "/elsewhere", "TEAM.app.fwk"},
      {"./X.app/Contents/MacOS/exe", d, "TEAM.app.fwk"},
      {"X.app/Contents/MacOS/exe", d, "TEAM.app.fwk"},
      {"./X.app/Contents/MacOS/exe", "/elsewhere", ""},
      {d + "/X.app/Contents/exe", "/", ""},  // no Info.plist one level up
      {"", d, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BundleAppGroup(c.exe, c.cwd), c.want) << c.exe << " in " << c.cwd;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwk::paths
