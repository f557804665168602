// The daemon's settings from the environment, read the way fwkd reads them:
// FWK_RELAY, FWK_CONTROL_URL, FWK_HOSTNAME, FWK_VERBOSE, FWK_CACHE_BYTES,
// and the deployment and test settings FWK_RESOLVE, FWK_EXTRA_CA and
// FWK_RELAY_MAP_URL.
#pragma once

#include "base/error.h"
#include "daemon/config.h"

namespace fwk::app {

// A malformed setting fails with its name and what is wrong.
Result<daemon::Config> DaemonSettings();

}  // namespace fwk::app
