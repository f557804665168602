/*
 * Runs openssl through bash once per process to make a test CA, a server certificate signed by it,
 * and a self-signed rogue certificate, all in a temporary folder owned by the Certs object. Get
 * returns a function-local static, so the first call builds it and later calls share it. Failure
 * is reported through `error` rather than thrown.
 */
#include "support/certs.h"

#include <cstdlib>

#include "base/files.h"

namespace fwk::support {

const Certs& Certs::Get() {
  static const Certs certs;
  return certs;
}

Certs::Certs() {
  std::string d = dir_.path.string();
  // ext.cnf must exist before the script, since the signing step reads it with -extfile; if
  // writing fails, the paths stay empty.
  if (auto s = WriteFileAtomic(d + "/ext.cnf",
                               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                               "subjectAltName=DNS:relay.test,DNS:*.relay.test,DNS:site.test,DNS:localhost,"
                               "IP:127.0.0.1\n");
      !s) {
    error = s.error().Text();
    return;
  }
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // set -e stops at the first failing command, and exec sends all output to openssl.log for the
  // error text.
  std::string script = "set -e; cd '" + d + "'; exec 2>openssl.log >&2;" + "openssl req -x509" + ec +
                       "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Framewick Test CA'"
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
                       "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=relay.test';"
                       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                       " -extfile ext.cnf -out server.pem;"
                       "openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2 -subj '/CN=Rogue'"
                       " -addext subjectAltName=DNS:*.relay.test;";
  if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) {
    // The paths below are set even after a failure.
    error = ReadFile(d + "/openssl.log").value_or("openssl failed");
  }
  ca = d + "/ca.pem";
  cert = d + "/server.pem";
  key = d + "/server.key";
  rogue_cert = d + "/rogue.pem";
  rogue_key = d + "/rogue.key";
}

}  // namespace fwk::support
