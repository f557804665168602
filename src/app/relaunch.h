// Starting this program over, after a leave or a switch has changed what it
// should run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwk::app {

// Executes this program again in this process, with the arguments it was
// started with and the current environment plus `extra` ("NAME=value");
// returns only on failure.
Error Reexec(const std::vector<std::string>& extra = {});

// On a thread of its own, so that the caller's answer goes out first: waits
// 300 ms, runs `before` (unmount, close the daemon), then Reexec. A failure
// is logged as "relaunch: …"; the process ends with status 0 either way.
void Relaunch(std::function<void()> before, std::vector<std::string> extra_env = {});

}  // namespace fwk::app
