#include "app/relaunch.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "base/relaunch.h"

namespace fwk::app {

void Relaunch(const std::function<void()>& before, const std::vector<std::string>& extra_env) {
  before();
  for (const std::string& e : extra_env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  // The fresh run gets this run's command line again; what it asked for
  // (a link to open) was done already.
  ::setenv(kRelaunchedVariable, "1", 1);
  Log("fwk", "starting afresh");
  std::fflush(nullptr);
  Log("relaunch", fwk::Relaunch().Text());
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace fwk::app
