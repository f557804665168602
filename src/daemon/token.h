// The local API's access token: 48 lowercase hex characters in run/token,
// readable only by this user.
#pragma once

#include <string>

#include "base/error.h"

namespace fwk::daemon {

// The stored token when it has at least 32 bytes, else a fresh one saved.
Result<std::string> LoadOrCreateToken(const std::string& path);

}  // namespace fwk::daemon
