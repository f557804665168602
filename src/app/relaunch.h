// Starting this program over, after a leave or a switch has changed what it
// should run.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fwk::app {

// Runs `before` (take the team folder away, close the daemon), then starts
// the program afresh (fwk::Relaunch) with `extra_env` ("NAME=value") added
// to its environment. A failure is logged as "relaunch: …"; the process
// ends with status 0 either way.
// Set in the environment of the run Relaunch starts.
inline constexpr const char* kRelaunchedVariable = "FWK_RELAUNCHED";

[[noreturn]] void Relaunch(const std::function<void()>& before, const std::vector<std::string>& extra_env = {});

}  // namespace fwk::app
