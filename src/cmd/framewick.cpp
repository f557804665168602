// framewick: the desktop app. The daemon runs in this process; the window
// shows the web UI, the tray follows the daemon, and links to fwk: and
// framewick: (and the site's /join) reach the one running instance.
// FWK_HOME, FWK_SOCKET, FWK_RELAY, FWK_CONTROL_URL and the other FWK_*
// settings set the daemon up as for fwkd.
// `framewick --remove-domain` only takes the team folder away.
// Started while fwkd serves the same home, the window opens on that daemon
// through its local API instead: fwkd keeps the daemon and the team folder.
//
// Test setting: FWK_LOGIND_BUS names the D-Bus address where logind is
// asked to keep the computer awake (default: the system bus).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/daemon_settings.h"
#include "app/team_folder.h"
#include "app/keep_awake.h"
#include "app/relaunch.h"
#include "base/log.h"
#include "base/memory.h"
#include "client/client.h"
#include "daemon/running.h"
#include "desktop/shell.h"
#include "folder/folder.h"

namespace {

using namespace std::chrono_literals;

// The team folder the service drives: this process's own mount while its
// daemon runs here; the running fwkd's, which mounts and signals it itself,
// when the window opened on that daemon.
class AppFolder : public fwk::app::Domain {
 public:
  explicit AppFolder(fwk::app::Domain& own) : own_(own) {}
  void UseDaemons() { daemons_ = true; }

  fwk::Status Add(std::string_view name) override { return daemons_ ? fwk::Status{} : own_.Add(name); }
  fwk::Status Remove() override { return daemons_ ? fwk::Status{} : own_.Remove(); }
  std::string Path() override {
    if (!daemons_) return own_.Path();
    auto st = fwk::client::Client::NewClient().Status(fwk::Context::Background().WithTimeout(10s));
    return st ? st->folder : "";
  }
  void Signal() override {
    if (!daemons_) own_.Signal();
  }
  std::string Problem() override { return daemons_ ? "" : own_.Problem(); }

 private:
  fwk::app::Domain& own_;
  std::atomic<bool> daemons_ = false;
};

// Whether a daemon answers on this home's socket.
bool DaemonAnswers() {
  return bool(fwk::client::Client::NewClient().Ping(fwk::Context::Background().WithTimeout(5s)));
}

constexpr const char* kHelp =
    "Usage: framewick [LINK]\n"
    "  or:  framewick --remove-domain\n"
    "\n"
    "The Framewick desktop app: the daemon of this computer in the app's own process,\n"
    "a window with the team, a tray icon and the team folder (default ~/Framewick).\n"
    "One app runs per login: starting it again, or opening a fwk: or framewick: link\n"
    "(LINK), brings the running one forward with the link. The FWK_* settings of fwkd\n"
    "(fwkd --help) set its daemon up; while fwkd already serves the same home, the\n"
    "window opens on that daemon instead.\n"
    "\n"
    "options:\n"
    "  --remove-domain   only take the team folder away, and leave\n"
    "  --help            this text\n"
    "  --version         the version\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything needs a display.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts("framewick " FWK_VERSION_TEXT);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  fwk::KeepLargeBuffers();
  fwk::app::TeamFolder folder(fwk::folder::DefaultMountPoint());
  AppFolder app_folder(folder);
  std::unique_ptr<fwk::folder::Folder> mount;
  if (argc >= 2 && std::string_view(argv[1]) == "--remove-domain") {
    if (auto s = folder.Remove(); !s) {
      fwk::Log("framewick", "remove domain: " + s.error().Text());
      return 1;
    }
    fwk::Log("framewick", "removed the Framewick team folder");
    return 0;
  }
  const char* logind_bus = std::getenv("FWK_LOGIND_BUS");
  fwk::app::LogindInhibitor keep_awake(logind_bus ? logind_bus : "");
  std::unique_ptr<fwk::daemon::Running> running;
  fwk::desktop::ShellOptions options;
  options.start_daemon = [&]() -> fwk::Status {
    auto cfg = fwk::app::DaemonSettings();
    if (!cfg) return fwk::Fail(cfg.error());
    cfg->restart = [&] {
      fwk::app::Relaunch([&] {
        folder.Attach(nullptr);
        mount.reset();
        running->daemon().Close();
      });
    };
    // Asked first: starting would wait for the running daemon's lock.
    if (DaemonAnswers()) {
      fwk::Log("framewick", "fwkd already runs for this home; the window uses it");
      app_folder.UseDaemons();
      return {};
    }
    auto started = fwk::daemon::Start(std::move(*cfg));
    if (!started) return fwk::Fail(started.error());
    running = std::move(*started);
    if (std::string place = fwk::folder::DefaultMountPoint(); !place.empty()) {
      mount = std::make_unique<fwk::folder::Folder>(running->daemon(), place);
      folder.Attach(mount.get());
    } else {
      running->daemon().board().SetTeamFolder("", folder.Problem());
    }
    return {};
  };
  options.stop_daemon = [&] {
    if (!running) return;
    // Applications reading the folder see it go before the daemon under it.
    folder.Attach(nullptr);
    mount.reset();
    running->Stop();
  };
  options.domain = &app_folder;
  options.keep_awake = &keep_awake;
  int code = fwk::desktop::Run(argc, argv, std::move(options));
  // Threads of calls still in flight may outlive main's objects.
  std::fflush(nullptr);
  ::_exit(code);
}
