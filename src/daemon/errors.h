// Errors the daemon's services give that callers tell apart.
#pragma once

#include "base/error.h"

namespace fwk::daemon {

// A folder that sharing refuses, so callers can tell the user what to share
// instead.
inline const ErrorId kTeamFolderShare{"the team folder can't be shared"};
inline const ErrorId kOverlappingShare{"a folder in or around a shared folder can't be shared"};
// An invite code that can't be read, or that the team server refused.
inline const ErrorId kInviteInvalid{"this invite isn't valid", ErrorKind::kInvalid, "invite-invalid"};

}  // namespace fwk::daemon
