// fwkd's browser mode as a whole: the app service over the daemon's API,
// its watch task, and the page served to browsers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace fwk::app {
class Domain;
}

namespace fwk::webui {

class BrowserMode {
 public:
  // Serves on `address` (see Server::Start). `close_daemon` runs before the
  // program starts itself over after a leave or a switch; the page's secret
  // carries over, so an open page keeps working. `team_folder` is the
  // process's team folder, which must outlive the browser mode.
  static Result<std::unique_ptr<BrowserMode>> Start(const std::string& address, app::Domain& team_folder,
                                                    std::function<void()> close_daemon);
  ~BrowserMode();
  // What the user opens.
  std::string URL() const;

 private:
  struct Impl;
  explicit BrowserMode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::webui
