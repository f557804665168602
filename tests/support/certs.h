// A certificate authority and a server certificate made by the openssl tool
// once per test program, for every TLS name the tests use, and a second CA
// that nobody trusts.
#pragma once

#include <string>

#include "support/files.h"

namespace fwk::support {

struct Certs {
  // The server certificate names relay.test, *.relay.test, site.test,
  // localhost and 127.0.0.1.
  std::string ca, cert, key;
  // Signed by a CA of its own, for *.relay.test.
  std::string rogue_cert, rogue_key;
  // What openssl said when it failed; empty when all went well.
  std::string error;

  static const Certs& Get();

 private:
  Certs();
  TempDir dir_{"fwk-certs"};
};

}  // namespace fwk::support
