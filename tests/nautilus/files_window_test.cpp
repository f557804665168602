// The extension in a real Files window, driven as a person would: Files
// under Xvfb on a session bus of its own, the module placed in Files's
// extension folder through a bind mount in this test's own mount namespace,
// right-clicks and menu choices made with xdotool, and what they did read
// back from the daemon with `fwk --json`. Screenshots of the menus are kept
// in the build folder for a person to look at.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "daemon/team_fixture.h"
#include "support/process.h"

namespace fwk::nautilus::testing {
namespace {

using daemon::testing::Eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The window's geometry: list view, placed at the top left at a fixed size,
// rows sorted by name. Measured on Files 43 at 1280x1024.
constexpr int kNameX = 345;
constexpr int kFirstRowY = 119;
constexpr int kRowHeight = 52;
constexpr int kEmptyY = 600;

int RowY(int row) { return kFirstRowY + row * kRowHeight; }

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why this machine can't run Files for a test, or empty when it can.
std::string Missing() {
  if (support::kSanitized) return "Files cannot load a module built with the sanitizers";
  for (const char* tool : {"nautilus", "Xvfb", "dbus-daemon", "xdotool", "import", "gdbus", "pkg-config"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  if (::geteuid() != 0) return "placing the module privately needs root";
  return "";
}

// Files with the module, on a display and a session bus of its own, talking
// to the daemon whose home it is given. Everything it starts is stopped by
// process id when it goes.
class Files {
 public:
  // `env` adds settings to Files's environment.
  Files(const fs::path& dir, const fs::path& daemon_home, const std::string& env = "") : dir_(dir / "files") {
    fs::create_directories(dir_ / "ext");
    fs::create_directories(dir_ / "home/.config/glib-2.0/settings");
    fs::copy_file(FWK_NAUTILUS_MODULE, dir_ / "ext" / fs::path(FWK_NAUTILUS_MODULE).filename());
    std::string extdir = support::Shell("pkg-config --variable=extensiondir libnautilus-extension-4");
    while (!extdir.empty() && extdir.back() == '\n') extdir.pop_back();
    // Private: nothing outside this process and its children sees it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir_ / "ext").c_str(), extdir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = std::string("no private mount for the module: ") + std::strerror(errno);
      return;
    }
    std::ofstream(dir_ / "home/.config/glib-2.0/settings/keyfile")
        << "[org/gnome/nautilus/preferences]\ndefault-folder-viewer='list-view'\n";
    pids_.push_back(Spawn("Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp", "display", "xvfb.log"));
    if (!Eventually([&] { return !Read("display").empty(); }, 20s)) {
      problem_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + Read("display");
    std::string bus = support::Shell("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::istringstream lines(bus);
    std::string pid;
    std::getline(lines, bus_);
    std::getline(lines, pid);
    pids_.push_back(std::atoi(pid.c_str()));
    fs::path home = dir_ / "home";
    env_ = fmt::format(
        "env DISPLAY={} DBUS_SESSION_BUS_ADDRESS={} HOME={} XDG_CONFIG_HOME={}/.config XDG_DATA_HOME={}/.local/share "
        "XDG_CACHE_HOME={}/.cache GSETTINGS_BACKEND=keyfile GSK_RENDERER=cairo NO_AT_BRIDGE=1 FWK_HOME={} {} ",
        display_, Quoted(bus_), Quoted(home), Quoted(home), Quoted(home), Quoted(home), Quoted(daemon_home), env);
    // Files gives up at once on a display that does not answer yet.
    if (!Eventually([&] { return !Run("getdisplaygeometry").empty(); }, 20s)) {
      problem_ = "display " + display_ + " does not answer: " + Read("xvfb.log");
    }
  }
  ~Files() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      if (*it > 0) ::kill(*it, SIGKILL);
    }
  }

  const std::string& Problem() const { return problem_; }
  pid_t Pid() const { return nautilus_; }

  // A window on the folder over the earlier ones, placed where the geometry
  // above holds; the first one starts Files. Earlier windows stay: closing
  // a window from outside would end Files's connection to the display.
  bool Open(const fs::path& folder) {
    std::string before = Run("search --onlyvisible --class org.gnome.Nautilus");
    pid_t pid = Spawn(env_ + "nautilus --new-window " + Quoted(folder), "nautilus.log");
    if (nautilus_ == 0) {
      nautilus_ = pid;
      pids_.push_back(pid);
    }
    std::string now;
    auto added = [&] {
      std::istringstream ids(Run("search --onlyvisible --class org.gnome.Nautilus"));
      for (std::string id; std::getline(ids, id);) {
        if (before.find(id + "\n") == std::string::npos) now = id;
      }
      return !now.empty();
    };
    if (!Eventually(added, 30s)) return false;
    X("windowmove " + now + " 0 0 windowsize " + now + " 1000 700 windowraise " + now);
    std::this_thread::sleep_for(2s);  // the view lays out its rows
    return true;
  }

  void Click(int x, int y, int button = 1, const std::string& modifier = "") {
    if (!modifier.empty()) X("keydown " + modifier);
    X(fmt::format("mousemove {} {} click {}", x, y, button));
    if (!modifier.empty()) X("keyup " + modifier);
    std::this_thread::sleep_for(700ms);
  }
  void Key(const std::string& key) {
    X("key " + key);
    std::this_thread::sleep_for(500ms);
  }
  void Shot(const std::string& name) {
    fs::create_directories(Shots());
    support::Shell(fmt::format("{} import -window root {}", env_, Quoted(Shots() / (name + ".png"))));
  }
  static fs::path Shots() { return fs::path(support::BuildDir()) / "nautilus-files"; }

  // How long Files's main loop took to answer a D-Bus call on its
  // application, or nothing when it did not answer within the limit.
  std::optional<std::chrono::milliseconds> Ping(std::chrono::seconds limit) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(
        (env_ + fmt::format("gdbus call --session --timeout {} --dest org.gnome.Nautilus --object-path "
                            "/org/gnome/Nautilus --method org.gtk.Actions.List >/dev/null 2>&1",
                            limit.count()))
            .c_str());
    if (rc != 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::string Log() { return Read("nautilus.log"); }
  // Whether Files has the module mapped.
  bool Loaded() {
    std::ifstream maps("/proc/" + std::to_string(nautilus_) + "/maps");
    std::string s((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return s.find("libfwk-nautilus") != std::string::npos;
  }

 private:
  void X(const std::string& args) { Run(args); }
  std::string Run(const std::string& xdotool) {
    std::string out;
    FILE* p = ::popen((env_ + "xdotool " + xdotool).c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // Starts a command in the background, its output in a file of its own,
  // its errors in that file or another.
  pid_t Spawn(const std::string& cmd, const std::string& out, const std::string& err = "") {
    std::string pid = support::Shell(fmt::format("{} >{} 2>{} </dev/null & echo $!", cmd, Quoted(dir_ / out),
                                                 err.empty() ? "&1" : Quoted(dir_ / err)));
    return std::atoi(pid.c_str());
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  fs::path dir_;
  std::string problem_;
  std::string display_;
  std::string bus_;
  std::string env_;
  pid_t nautilus_ = 0;
  std::vector<pid_t> pids_;
};

class FilesWindowTest : public daemon::testing::TeamFixture {
 protected:
  void SetUp() override {
    if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
    TeamFixture::SetUp();
  }
  // Files, before any daemon starts: they must see its private mount.
  bool StartFiles(const fs::path& daemon_home, const std::string& env = "") {
    files_.emplace(dir_.path, daemon_home, env);
    return files_->Problem().empty();
  }
  // The command's answer parsed, or null.
  static json::Value Answer(daemon::testing::Computer& c, std::vector<std::string> args) {
    args.push_back("--json");
    auto r = c.Fwk(args);
    auto v = json::Parse(r.out);
    return r.code == 0 && v ? *v : json::Value();
  }

  std::optional<Files> files_;
};

TEST_F(FilesWindowTest, EachCommandActsOnWhatWasRightClicked) {
  auto& host = Add("host", {"FWK_MOUNT=off"});
  auto& member = Add("member", {"FWK_MOUNT=" + (dir_.path / "member-Framewick").string()});
  ASSERT_TRUE(StartFiles(member.Home())) << files_->Problem();
  CreateTeam(host, "Crew", "Ana");
  fs::path rushes = host.Home() / "Rushes";
  fs::create_directories(rushes);
  ASSERT_TRUE(WriteFileAtomic(rushes / "a.mov", std::string(1 << 20, 'a')));
  ASSERT_TRUE(WriteFileAtomic(rushes / "b.mov", std::string(3 << 20, 'b')));
  ASSERT_EQ(host.Fwk({"share", rushes.string()}).code, 0);
  auto joined = Join(member, Invite(host, "Ben"));
  ASSERT_EQ(joined.code, 0) << joined.out;
  // The member's own footage: two folders and a file beside them.
  fs::path footage = member.Home() / "Footage";
  for (const char* folder : {"B-roll", "Interviews"}) fs::create_directories(footage / folder);
  ASSERT_TRUE(WriteFileAtomic(footage / "notes.txt", "shot list"));
  const std::string share = "Shared with me/Ana/Rushes";
  fs::path team_share = dir_.path / "member-Framewick" / share;
  ASSERT_TRUE(Eventually([&] { return fs::exists(team_share / "b.mov"); }, 60s)) << "the share never reached the member";

  auto shared = [&] {
    std::vector<std::string> roots;
    json::Value v = Answer(member, {"shares"});
    for (const auto& s : v.is_array() ? v : json::Value::array()) roots.push_back(s.value("root", ""));
    std::sort(roots.begin(), roots.end());
    return roots;
  };
  auto pinned = [&] {
    std::vector<std::string> names;
    json::Value v = Answer(member, {"ls", share});
    for (const auto& item : v.is_array() ? v : json::Value::array()) {
      if (item.value("pinned", false)) names.push_back(item.value("name", ""));
    }
    return names;
  };
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    fs::path window;
    std::vector<int> rows;  // selected in order, the last one right-clicked
    int entry;              // the command's place in the Framewick submenu
    std::function<bool()> done;
  };
  // Rows by name: B-roll, Interviews, notes.txt; a.mov, b.mov.
  const Case cases[] = {
      {"a subfolder shared is that subfolder", footage, {1}, 0,
       [&] { return shared() == Strings{(footage / "Interviews").string()}; }},
      {"a folder with a file shares the folder only", footage, {2, 0}, 0,
       [&] { return shared() == Strings{(footage / "B-roll").string(), (footage / "Interviews").string()}; }},
      {"keep downloaded on one file pins that file only", team_share, {0}, 0,
       [&] { return pinned() == Strings{"a.mov"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files_->Open(c.window)) << files_->Log();
    ASSERT_TRUE(files_->Loaded());
    for (size_t i = 0; i + 1 < c.rows.size(); ++i) files_->Click(kNameX, RowY(c.rows[i]), 1, i == 0 ? "" : "ctrl");
    int last = c.rows.back();
    if (c.rows.size() > 1) files_->Click(kNameX, RowY(last), 1, "ctrl");
    // The "Framewick" entry comes right above the last one, "Properties".
    files_->Click(kNameX, RowY(last), 3);
    files_->Key("Up Up");
    files_->Shot(std::string(c.name) + " menu");
    files_->Key("Return");
    files_->Shot(std::string(c.name) + " submenu");
    for (int i = 0; i <= c.entry; ++i) files_->Key("Down");
    files_->Shot(std::string(c.name) + " entry");
    files_->Key("Return");
    EXPECT_TRUE(Eventually(c.done, 30s)) << "shares: " << fmt::format("{}", fmt::join(shared(), ", "))
                                         << "; kept: " << fmt::format("{}", fmt::join(pinned(), ", "));
  }
  // For a person to look at: the background's submenu in the team folder,
  // and the emblems once the kept file is all here.
  files_->Click(kNameX, kEmptyY, 3);
  files_->Key("Up Up");
  files_->Key("Return");
  files_->Shot("background submenu");
  files_->Key("Escape");
  // The kept file's emblem turns from coming to here once it is whole.
  EXPECT_TRUE(Eventually([&] { return Answer(member, {"ls", share + "/a.mov"}).value("cached", 0) == 1 << 20; }, 30s));
  std::this_thread::sleep_for(3s);
  files_->Shot("emblems");
  EXPECT_EQ(files_->Log().find("Framewick-CRITICAL"), std::string::npos) << files_->Log();
}

TEST_F(FilesWindowTest, ADaemonThatNeverAnswersNeverHoldsFilesUp) {
  // A daemon's socket and token, where every connection is taken and never
  // answered.
  fs::path home = dir_.path / "silent";
  fs::create_directories(home / "run");
  ASSERT_TRUE(WriteFileAtomic(home / "run/token", "token\n"));
  fs::path footage = dir_.path / "Footage";
  fs::create_directories(footage / "Interviews");
  // The window shows what Files's own environment once named the team
  // folder, so that nothing but the daemon's silence stands in the way.
  ASSERT_TRUE(StartFiles(home, "FWK_MOUNT=" + Quoted(footage))) << files_->Problem();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (home / "run/fwkd.sock").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::jthread taker([listener](std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (int fd : held) ::close(fd);
  });

  ASSERT_TRUE(files_->Open(footage)) << files_->Log();
  ASSERT_TRUE(files_->Loaded());
  // Menus of a row and of the background, again and again, while Files's
  // main loop must answer within a second throughout.
  auto until = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    files_->Click(kNameX, RowY(0), 3);
    auto answered = files_->Ping(5s);
    ASSERT_TRUE(answered) << "Files did not answer on its bus";
    EXPECT_LT(answered->count(), 1000) << "round " << rounds;
    files_->Key("Escape");
    files_->Click(kNameX, kEmptyY, 3);
    answered = files_->Ping(5s);
    ASSERT_TRUE(answered) << "Files did not answer on its bus";
    EXPECT_LT(answered->count(), 1000) << "round " << rounds;
    files_->Key("Escape");
    ++rounds;
  }
  files_->Shot("silent daemon");
  taker.request_stop();
  ::close(listener);
}

}  // namespace
}  // namespace fwk::nautilus::testing
