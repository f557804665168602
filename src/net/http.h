// What the HTTP server and client share: the errors a message can fail with,
// and status texts.
#pragma once

#include <string_view>

#include "base/error.h"

namespace fwk::net {

inline const ErrorId kBadMessage{"malformed HTTP message"};
inline const ErrorId kHeaderTooLarge{"HTTP header too large"};
inline const ErrorId kBodyTooLarge{"HTTP body too large"};

// "Not Found" for 404; "" for codes without a text.
std::string_view StatusText(int status);

}  // namespace fwk::net
