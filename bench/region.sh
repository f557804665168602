#!/usr/bin/env bash
# A member reading another member's bytes through the relay region against
# the same read over a direct link, both end to end encrypted, and the bytes
# that passed the host's coordination server meanwhile. The relay's
# certificate comes from a CA made here with openssl.
#   scripts/bench region   (MIB=256)
# Last line: through the region / direct throughput.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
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
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/bench_region" "$dir" "${MIB:-256}" 2>"$dir/bench.log" || { tail -20 "$dir/bench.log" >&2; exit 1; }
