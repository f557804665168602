#!/usr/bin/env bash
# Two members who cannot reach each other, nor the host, except through the
# relay: a read from one to the other meets at the relay's region and none
# of its bytes crosses the host's link.
#
#   FWK_BIN_DIR=build/release tests/e2e/region_test.sh
#
# Needs root. Exit status 77: skipped (not root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "region: SKIPPED: network namespaces need root"
  exit 77
fi

# shellcheck source=world.sh
source "$here/world.sh"

fail() { world_fail "$*"; }
fwk_ok() {
  local name=$1
  shift
  OUT=$(world_fwk "$name" "$@" 2>&1) || fail "fwk $* on $name: $OUT"
}
jkey() { sed -nE "s/^  \"$2\": \"(.*)\",?\$/\1/p; s/^  \"$2\": ([^\",]*),?\$/\1/p" <<<"$1" | head -1; }
status() { jkey "$(world_fwk "$1" status --json 2>/dev/null)" "$2"; }
phase_is() { [ "$(status "$1" phase)" = "$2" ]; }
relay_reachable() { [ "$(status studio relayUp)" = true ]; }
ls_has() { world_fwk "$1" ls --json "$2" 2>/dev/null | grep -qF "\"name\": \"$3\""; }
# Bytes that have crossed a namespace's end of a link, both ways.
link_bytes() {
  local rx tx
  read -r rx tx < <(world_exec "$1" cat "/sys/class/net/$2/statistics/rx_bytes" "/sys/class/net/$2/statistics/tx_bytes" | paste -sd' ')
  echo $((rx + tx))
}

world_init
world_ns relay
world_ns studio
world_ns bob
world_ns cleo
world_link relay studio
world_link relay bob
world_link relay cleo
for m in bob cleo; do
  if world_exec "$m" ip route get "$ADDR_studio_relay" >/dev/null 2>&1; then fail "$m has a route to the host"; fi
done
if world_exec bob ip route get "$ADDR_cleo_relay" >/dev/null 2>&1; then fail "bob has a route to cleo"; fi

world_relay relay
world_fwkd studio studio
world_fwkd bob bob
world_fwkd cleo cleo

fwk_ok studio team create "Night Crew" "Ana Lead"
world_wait 45 relay_reachable || fail "the relay never carried the team"
fwk_ok studio invite "Bob" --json
BOB_CODE=$(jkey "$OUT" code)
fwk_ok studio invite "Cleo" --json
CLEO_CODE=$(jkey "$OUT" code)
fwk_ok bob join "$BOB_CODE"
fwk_ok cleo join "$CLEO_CODE"
world_wait 30 phase_is bob running || fail "bob never ran"
world_wait 30 phase_is cleo running || fail "cleo never ran"

F="$WORLD_DIR/footage/Cleo Sound"
mkdir -p "$F"
head -c $((24 << 20)) /dev/urandom >"$F/take.bin"
fwk_ok cleo share "$F"
world_wait 60 ls_has bob "Shared with me/Cleo/Cleo Sound" "take.bin" || fail "bob never saw cleo's share"

host_before=$(link_bytes studio "$LINK_studio_relay")
mkdir -p "$WORLD_DIR/reads"
fwk_ok bob get "Shared with me/Cleo/Cleo Sound/take.bin" "$WORLD_DIR/reads/take.bin"
host_after=$(link_bytes studio "$LINK_studio_relay")
cmp -s "$WORLD_DIR/reads/take.bin" "$F/take.bin" || fail "bob read other bytes than cleo's file"

# The host's link carries the team's control traffic (the catalog poll,
# maps, the region offer), a few kilobytes; the 24 MiB went elsewhere.
host_bytes=$((host_after - host_before))
echo "region: bob read 24 MiB from cleo; the host's link carried $host_bytes bytes meanwhile"
[ "$host_bytes" -lt $((1 << 20)) ] || fail "the host's link carried $host_bytes bytes during the read"
grep -q "through relay region" "$WORLD_DIR/logs/bob.log" || fail "bob's log shows no link through the relay region"
echo "region: PASSED"
