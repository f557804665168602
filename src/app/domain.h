// The team folder as the app keeps it in step with the daemon: mounted under
// the team's name while there is a team, gone otherwise. The mount itself
// lives with the team folder; the app only drives it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fwk::app {

class Domain {
 public:
  virtual ~Domain() = default;
  // Mounts the team folder, or renames a mounted one, with a file-manager
  // bookmark labelled `display_name`.
  virtual Status Add(std::string_view display_name) = 0;
  // Unmounts it and drops its bookmark; nothing mounted is not an error.
  virtual Status Remove() = 0;
  // The mount point while mounted, else empty.
  virtual std::string Path() = 0;
  // Makes the file manager see the tree's latest state.
  virtual void Signal() = 0;
  // Why the team folder cannot work on this computer, worded for the user;
  // empty when it can.
  virtual std::string Problem() = 0;
};

}  // namespace fwk::app
