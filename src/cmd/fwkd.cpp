// fwkd: the Framewick daemon as a process of its own, in the foreground until
// SIGINT or SIGTERM. FWK_HOME, FWK_SOCKET, FWK_RELAY and FWK_CONTROL_URL set
// it up.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "daemon/running.h"
#include "paths/paths.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  // Taken by sigwait below, never by whichever thread happens to run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fwk::daemon::Config cfg;
  cfg.relay_url = Env("FWK_RELAY");
  cfg.control_url = Env("FWK_CONTROL_URL");
  auto running = fwk::daemon::Start(cfg);
  if (!running) {
    fwk::Log("fwk", running.error().Text());
    return 1;
  }
  fwk::Log("fwkd", "serving on " + fwk::paths::Socket() + " (data in " + fwk::paths::DataDir() + ")");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  fwk::Log("fwkd", "stopping");
  (*running)->Stop();
  return 0;
}
