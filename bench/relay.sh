#!/usr/bin/env bash
# A member reading a host's file through the real fwk-relayd against the same
# member reading it directly over the team network (both end to end
# encrypted), requests per second likewise, the relay's CPU seconds per GiB,
# and its memory and threads with IDLE idle tunnels; first, a member reading
# another member through the relay region against directly (bench_region,
# its lines here as they are, its ratio named). The relay's certificate comes
# from a CA made here with openssl.
#   scripts/bench relay   (SECONDS_PER_RUN=, IDLE=, MIB= for the region read)
# Last line: relayed / direct throughput.
set -euo pipefail
# shellcheck source=lib/certs.sh
source "$(dirname "$0")/lib/certs.sh"
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
seconds=${SECONDS_PER_RUN:-3}
idle=${IDLE:-10000}

dir=$(mktemp -d)
relayd_pid=
cleanup() {
  [ -n "$relayd_pid" ] && kill "$relayd_pid" 2>/dev/null && wait "$relayd_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
relay_certs "$dir" || { cat "$dir/openssl.log" >&2; exit 1; }

"$bin/fwk-relayd" --listen 127.0.0.1:0 --domain relay.test --cert "$dir/server.pem" --key "$dir/server.key" \
  --max-teams $((idle + 100)) --max-conns $((idle + 1000)) 2>"$dir/relayd.log" &
relayd_pid=$!
address=
for _ in $(seq 100); do
  address=$(sed -n 's/.* and its teams on \(.*\)$/\1/p' "$dir/relayd.log" | head -1)
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { cat "$dir/relayd.log" >&2; echo "relay bench: fwk-relayd did not start" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/bench_region" "$dir" "${MIB:-256}" >"$dir/region.out" 2>"$dir/region.log" ||
  { tail -20 "$dir/region.log" >&2; exit 1; }
sed '$d' "$dir/region.out"
echo "member to member through the region / direct throughput: $(tail -1 "$dir/region.out")"
# The relay, host and nodes log their own progress; the figures go to stdout.
"$bin/bench_relay" "$dir" "$address" "$relayd_pid" "$seconds" "$idle" 2>"$dir/bench.log" ||
  { tail -20 "$dir/bench.log" >&2; exit 1; }
