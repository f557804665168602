// The coordination server: the client protocol on its loopback address (the
// key, the Noise control channel with registration and streamed maps, and
// the relay for links without a direct route) and the administrative API on
// its Unix socket. It takes every setting from a validated ServerConfig.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/config.h"

namespace fwk::control {

class CoordServer {
 public:
  static Result<std::unique_ptr<CoordServer>> New(ServerConfig cfg);
  ~CoordServer();

  // Serves until ctx ends; the error says why serving could not go on.
  Status Serve(const Context& ctx);
  static std::string Version();

  struct Impl;

 private:
  explicit CoordServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::control
