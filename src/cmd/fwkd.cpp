// fwkd: the Framewick daemon as a process of its own, in the foreground until
// SIGINT or SIGTERM. After a team switch or leave through the API it starts
// afresh in the same process, with the same arguments and environment. FWK_HOME,
// FWK_SOCKET, FWK_RELAY and FWK_CONTROL_URL set it up; FWK_HOSTNAME names
// this computer on the team network; FWK_VERBOSE=1 logs every peer request;
// FWK_CACHE_BYTES caps the cache of other members' footage (default 20 GiB);
// FWK_MOUNT places the team folder (default ~/Framewick, "off": none).
//
// Browser mode, for computers without a desktop: `fwkd --ui ADDR` (or
// FWK_UI=ADDR) also serves the web UI on ADDR ("127.0.0.1:PORT"; a bare
// port means loopback) and prints the address to open, which carries the
// secret every request needs. A leave or a switch then starts fwkd over.
// The address is kept owner-only in <home>/run/ui-address, and the next
// start of the same home serves it again (the same port too when --ui gave
// port 0), so open tabs carry on; --new-ui-secret draws a new secret.
//
// Deployment and test settings: FWK_RESOLVE ("name=ip[:port],.suffix=ip")
// resolves names for the daemon's HTTPS requests, FWK_EXTRA_CA trusts one
// more CA for them, and FWK_RELAY_MAP_URL moves the relay map's source
// ("off": the built-in copy only).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "app/daemon_settings.h"
#include "app/relaunch.h"
#include "app/team_folder.h"
#include "daemon/running.h"
#include "folder/folder.h"
#include "paths/paths.h"
#include "webui/browser_mode.h"

namespace {

constexpr const char* kHelp =
    "Usage: fwkd [--ui ADDRESS] [--new-ui-secret]\n"
    "\n"
    "The Framewick daemon of this computer, in the foreground until SIGINT or SIGTERM.\n"
    "It serves the local API that fwk and the file manager use on a Unix socket and\n"
    "mounts the team folder. After a team switch or leave it starts afresh in the same\n"
    "process. On a computer with a desktop the framewick app runs the daemon itself;\n"
    "started while fwkd serves the same home, it opens its window on fwkd's daemon.\n"
    "\n"
    "options:\n"
    "  --ui ADDRESS      also serve the web UI on ADDRESS (\"127.0.0.1:PORT\"; a bare port\n"
    "                    means loopback) and print the address to open, which carries\n"
    "                    the secret every request needs [FWK_UI]; the address is kept\n"
    "                    owner-only in $FWK_HOME/run/ui-address and served again by\n"
    "                    the next start, so open tabs carry on\n"
    "  --new-ui-secret   draw a new secret for the web UI's address\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "\n"
    "environment:\n"
    "  FWK_HOME          where this computer's Framewick files live\n"
    "                    (default $XDG_DATA_HOME/GROUP, ~/.local/share/GROUP, where GROUP\n"
    "                    is FWK_APP_GROUP or \"" FWK_DEFAULT_APP_GROUP "\")\n"
    "  FWK_SOCKET        the local API's socket (default $FWK_HOME/run/fwkd.sock)\n"
    "  FWK_HOSTNAME      this computer's name on the team network\n"
    "  FWK_MOUNT         where the team folder goes (default ~/Framewick; \"off\": none)\n"
    "  FWK_CACHE_BYTES   the most bytes of other members' footage kept here (default 20 GiB)\n"
    "  FWK_RELAY         the relay service's URL\n"
    "  FWK_CONTROL_URL   the coordination server's URL, for a member\n"
    "  FWK_VERBOSE=1     log every peer request\n"
    "  FWK_RESOLVE       \"name=ip[:port],.suffix=ip\": where names resolve for the daemon's\n"
    "                    HTTPS requests\n"
    "  FWK_EXTRA_CA      a PEM file of one more certificate authority to trust for them\n"
    "  FWK_RELAY_MAP_URL where the relay map comes from (\"off\": the built-in copy only)\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts("fwkd " FWK_VERSION_TEXT);
    return 0;
  }
  std::string ui = Env("FWK_UI");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool new_ui_secret = !args.empty() && args.back() == "--new-ui-secret";
  if (new_ui_secret) args.pop_back();
  if (args.size() == 2 && args[0] == "--ui") {
    ui = args[1];
  } else if (!args.empty()) {
    fwk::Log("fwkd", "usage: fwkd [--ui ADDRESS] [--new-ui-secret] (fwkd --help tells more)");
    return 2;
  }

  // Taken by sigwait below, never by whichever thread happens to run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  fwk::KeepLargeBuffers();

  auto cfg = fwk::app::DaemonSettings();
  if (!cfg) {
    fwk::Log("fwk", cfg.error().Text());
    return 1;
  }
  // Set once what a restart takes down exists; a restart asked for sooner
  // waits for it.
  std::promise<std::function<void()>> restart;
  cfg->restart = [ready = restart.get_future().share()] { ready.get()(); };
  auto running = fwk::daemon::Start(std::move(*cfg));
  if (!running) {
    fwk::Log("fwk", running.error().Text());
    return 1;
  }
  fwk::Log("fwkd", "serving on " + fwk::paths::Socket() + " (data in " + fwk::paths::DataDir() + ")");
  const std::string place = fwk::folder::DefaultMountPoint();
  std::optional<fwk::folder::Follower> folder;
  if (!place.empty()) folder.emplace((*running)->daemon(), place);
  // The page's service drives the same folder as the follower does.
  fwk::app::TeamFolder team_folder(place);
  if (folder) team_folder.Attach(&folder->folder());
  else (*running)->daemon().board().SetTeamFolder("", team_folder.Problem());
  std::unique_ptr<fwk::webui::BrowserMode> browser;
  if (!ui.empty()) {
    auto started = fwk::webui::BrowserMode::Start(ui, team_folder, new_ui_secret);
    if (!started) {
      fwk::Log("fwkd", started.error().Text());
      (*running)->Stop();
      return 1;
    }
    browser = std::move(*started);
    fwk::Log("fwkd", "web UI: open " + browser->URL());
  }
  restart.set_value([&] {
    std::vector<std::string> env;
    if (browser) env.push_back(browser->Resume());
    fwk::app::Relaunch(
        [&] {
          team_folder.Attach(nullptr);
          folder.reset();
          (*running)->daemon().Close();
        },
        env);
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  fwk::Log("fwkd", "stopping");
  browser.reset();
  team_folder.Attach(nullptr);
  // Applications reading the folder see it go before the daemon under it.
  folder.reset();
  (*running)->Stop();
  return 0;
}
