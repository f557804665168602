// TLS over a connected socket. Client: the system trust store plus an
// optional extra CA file, SNI, and the certificate checked against the name.
// Server: a certificate chain and key from files (a wildcard one serves a
// whole domain).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "crypto/tls.h"
#include "net/stream.h"

namespace fwk::net {

class TlsClientConfig {
 public:
  // An empty file name trusts the system store alone.
  static Result<TlsClientConfig> Load(const std::string& extra_ca_file = "");
  std::shared_ptr<const crypto::TlsContext> context;
};

class TlsServerConfig {
 public:
  static Result<TlsServerConfig> Load(const std::string& cert_chain_file, const std::string& key_file);
  std::shared_ptr<const crypto::TlsContext> context;
};

// The handshake over a connected socket (owned from here on, also on
// failure); `server_name` goes out as SNI and must match the certificate.
Result<std::unique_ptr<Stream>> TlsConnect(const Context& ctx, int fd, const TlsClientConfig& config,
                                           const std::string& server_name, std::string remote_address = "");
Result<std::unique_ptr<Stream>> TlsAccept(const Context& ctx, int fd, const TlsServerConfig& config,
                                          std::string remote_address = "");

}  // namespace fwk::net
