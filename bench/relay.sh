#!/usr/bin/env bash
# Requests per second and 1 MiB transfers through the relay to a host on
# loopback, against the same requests made straight to the host's backend.
# The relay's certificate comes from a CA made here with openssl.
# Last line: relay/direct for both.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_relay
seconds=${SECONDS_PER_RUN:-3}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(
  cd "$dir"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:relay.test,DNS:*.relay.test\n' >ext.cnf
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 1 -subj '/CN=Bench CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req $ec -keyout server.key -out server.csr -subj '/CN=relay.test'
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf -out server.pem
) >/dev/null 2>&1

# The relay and host log their own progress; the figures go to stdout.
"$bin" "$dir" "$seconds" 2>/dev/null
