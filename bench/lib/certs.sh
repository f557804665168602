# shellcheck shell=bash
# A throwaway CA and a certificate for relay.test and *.relay.test, for the
# benchmarks that start fwk-relayd: relay_certs DIR writes ca.pem,
# server.pem and server.key there; false when openssl fails (its log is in
# DIR/openssl.log).
relay_certs() {
  (
    set -e
    cd "$1"
    exec >openssl.log 2>&1
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=relay.test
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:relay.test,DNS:*.relay.test\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem
  )
}
