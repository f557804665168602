// The desktop shell of framewick: one window showing the web UI from the
// embedded files, the tray, the primary menu, and links that reach the
// running instance. It binds the app service to the page and runs on the
// toolkit's main thread; service calls run on threads of their own.
#pragma once

#include <functional>
#include <memory>

#include "app/domain.h"
#include "app/keep_awake.h"
#include "base/error.h"

namespace fwk::desktop {

struct ShellOptions {
  // Runs once this process is known to be the only instance, before any
  // window exists: starts the daemon. A failure ends the program.
  std::function<Status()> start_daemon;
  // Stops the daemon at quit.
  std::function<void()> stop_daemon;
  app::Domain* domain = nullptr;
  app::KeepAwake* keep_awake = nullptr;
};

// Runs the application until it quits; the exit status.
int Run(int argc, char** argv, ShellOptions options);

}  // namespace fwk::desktop
