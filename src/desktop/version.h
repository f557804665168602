// The version of this build: the project's version, and the source revision
// it was built from ("-modified" when the sources had changes), empty when
// the build had no revision to go by.
#pragma once

#include <string>

namespace fwk::desktop {

struct Version {
  std::string version;
  std::string build;
};

Version CurrentVersion();

}  // namespace fwk::desktop
