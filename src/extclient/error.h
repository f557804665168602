// The one error value of the file manager's client: what the daemon said,
// or that it could not be reached. It depends on nothing of the project, for
// it is loaded into the file manager's own process.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace fwk::extclient {

struct Error {
  int64_t status = 0;  // the daemon's HTTP status; 0 when it couldn't be reached
  std::string code;    // "offline", "no-access", or the daemon's code
  std::string message;

  // "fwkd 404 no-such-item: no such item", for logs.
  std::string Text() const { return "fwkd " + std::to_string(status) + " " + code + ": " + message; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Offline() { return std::unexpected(Error{0, "offline", "Framewick isn't running"}); }

}  // namespace fwk::extclient
