#!/usr/bin/env bash
# A member reading another member's bytes through the relay region against
# the same read over a direct link, both end to end encrypted, and the bytes
# that passed the host's coordination server meanwhile. The relay's
# certificate comes from a CA made here with openssl.
#   scripts/bench region   (MIB=256)
# Last line: through the region / direct throughput.
set -euo pipefail
# shellcheck source=lib/certs.sh
source "$(dirname "$0")/lib/certs.sh"
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
relay_certs "$dir" || { cat "$dir/openssl.log" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/bench_region" "$dir" "${MIB:-256}" 2>"$dir/bench.log" || { tail -20 "$dir/bench.log" >&2; exit 1; }
