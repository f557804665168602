# shellcheck shell=bash
# A team on one machine's loopback, sourced by the benchmarks that run the
# real programs: fwk-relayd with a throwaway CA, and an owner (the team host)
# and a member, each a fwkd of its own home under $work (bench_work first).
#   loopback_team OWNER_ENV MEMBER_ENV   starts the three; each _ENV is a
#                       space-separated list of extra settings ("NAME=value")
#                       for that fwkd. Sets owner_pid and member_pid, adds
#                       every process to pids (the caller's clean-up ends
#                       them), defines fwk_on WHO ARGS..., on WHO CMD...
#                       and home_of WHO.
#   team_up             creates the team on the owner, joins the member and
#                       waits until the member sees the owner online (direct
#                       when it gets there within 20 s); sets path to the
#                       member's view of the host.
# Both need fail (message, exit) and until_ok (seconds, command) of the caller.

# shellcheck source=certs.sh
source "$(dirname "${BASH_SOURCE[0]}")/certs.sh"

loopback_team() {
  local owner_env=$1 member_env=$2 relay_addr='' who extra
  mkdir -p "$work/ca"
  relay_certs "$work/ca" || fail "openssl: $(cat "$work/ca/openssl.log")"
  "$bin/fwk-relayd" --listen 127.0.0.1:0 --domain relay.test --cert "$work/ca/server.pem" \
    --key "$work/ca/server.key" >"$work/logs/relay.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    relay_addr=$(sed -n 's/.* and its teams on \([^ ]*\).*/\1/p' "$work/logs/relay.log" | head -1)
    [ -n "$relay_addr" ] && break
    sleep 0.1
  done
  [ -n "$relay_addr" ] || fail "fwk-relayd did not start"
  _loopback_env=(FWK_RELAY_MAP_URL=off FWK_RELAY=https://relay.test
    "FWK_RESOLVE=relay.test=$relay_addr,.relay.test=$relay_addr" "FWK_EXTRA_CA=$work/ca/ca.pem")
  for who in owner member; do
    mkdir -p "$work/$who"
    extra=$owner_env
    [ "$who" = member ] && extra=$member_env
    # shellcheck disable=SC2086 # one setting per word
    env FWK_HOME="$work/$who" FWK_HOSTNAME="$who" "${_loopback_env[@]}" $extra \
      "$bin/fwkd" >"$work/logs/$who.log" 2>&1 &
    pids+=($!)
    printf -v "${who}_pid" %s $!
    for _ in $(seq 100); do fwk_on "$who" status >/dev/null 2>&1 && break; sleep 0.2; done
    fwk_on "$who" status >/dev/null || fail "fwkd of the $who did not start"
  done
}

fwk_on() {
  local who=$1
  shift
  env FWK_HOME="$work/$who" FWK_HOSTNAME="$who" "${_loopback_env[@]}" "$bin/fwk" "$@"
}
on() { shift; "$@"; }
home_of() { echo "$work/$1"; }

team_up() {
  local code
  echo "starting the team..." >&2
  fwk_on owner team create "Bench Team" "Owner" >"$work/logs/create.out" || fail "team create: $(cat "$work/logs/create.out")"
  until_ok 60 _relay_up || fail "the relay never carried the team"
  code=$(fwk_on owner invite member | awk '$1 == "code:" { print $2 }')
  [ -n "$code" ] || fail "no invite code"
  fwk_on member join "$code" >"$work/logs/join.out" || fail "join: $(cat "$work/logs/join.out")"
  until_ok 60 _host_online || fail "the member never saw the owner online"
  # The team network may start relayed and then find the owner's address.
  until_ok 20 _host_direct || true
  path=$(_host_line)
}
_relay_up() { fwk_on owner status | grep '^relay: *reachable'; }
_host_line() { fwk_on member status | sed -n 's/^host: *//p'; }
_host_online() { _host_line | grep '^online'; }
_host_direct() { _host_line | grep 'direct'; }
