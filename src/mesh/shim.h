// The key-pinning shim: a loopback HTTP proxy in front of the real control
// URL that answers "/key" itself with the key verified against the team
// fingerprint. The node then authenticates the server's Noise handshake
// with that key, so nobody on the path (the public relay included) can
// stand in for the server.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "mesh/node.h"

namespace fwk::mesh {

class Shim {
 public:
  // Listens on a free loopback port at once.
  static Result<std::unique_ptr<Shim>> New(const std::string& target_url, const HttpSettings& http = {});
  ~Shim();

  void SetPinned(const std::string& key);
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  void Close();

  struct Impl;

 private:
  explicit Shim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwk::mesh
