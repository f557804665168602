/*
 * Returns the version and build strings set by fwk_version.h's macros.
 */
#include "desktop/version.h"

#include "fwk_version.h"

namespace fwk::desktop {

Version CurrentVersion() { return {FWK_VERSION, FWK_BUILD}; }

}  // namespace fwk::desktop
