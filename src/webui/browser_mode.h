// fwkd's browser mode as a whole: the app service over the daemon's API,
// its watch task, and the page served to browsers.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace fwk::app {
class Domain;
}

namespace fwk::webui {

class BrowserMode {
 public:
  // Serves on `address` (see Server::Start). `team_folder` is the process's
  // team folder, which must outlive the browser mode. The address to open
  // is kept owner-only in the home: the next start of the same home serves
  // the same secret (and, when `address` lets any port do, the same port),
  // unless `new_secret` asks for a fresh one.
  static Result<std::unique_ptr<BrowserMode>> Start(const std::string& address, app::Domain& team_folder,
                                                    bool new_secret = false);
  ~BrowserMode();
  // What the user opens.
  std::string URL() const;
  // The environment entry ("NAME=value") with which the program's next run,
  // after a leave or a switch, serves the same address under the same
  // secret, so that an open page carries on.
  std::string Resume() const;

 private:
  struct Impl;
  explicit BrowserMode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::webui
