// Starting this program over, after a leave or a switch has changed what it
// should run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwk::app {

// On a thread of its own, so that the caller's answer goes out first: waits
// 300 ms, runs `before` (unmount, close the daemon), then starts the program afresh (fwk::Relaunch) with `extra_env`
// ("NAME=value") added to its environment. A failure
// is logged as "relaunch: …"; the process ends with status 0 either way.
void Relaunch(std::function<void()> before, std::vector<std::string> extra_env = {});

}  // namespace fwk::app
