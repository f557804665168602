// The team folder's content as the daemon's services answer it.
#pragma once

#include <memory>

#include "folder/content.h"

namespace fwk::daemon {
class Daemon;
}

namespace fwk::folder {

// The daemon must outlive what this returns.
std::unique_ptr<Content> DaemonContent(daemon::Daemon& d);

}  // namespace fwk::folder
