#include "app/relaunch.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/relaunch.h"

namespace fwk::app {

void Relaunch(std::function<void()> before, std::vector<std::string> extra_env) {
  std::thread([before = std::move(before), extra_env = std::move(extra_env)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before();
    for (const std::string& e : extra_env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    Log("relaunch", fwk::Relaunch().Text());
    ::_exit(0);
  }).detach();
}

}  // namespace fwk::app
