# Builds small worlds of computers out of network namespaces, for the
# end-to-end test and the team benchmarks. Source it from bash, as root:
#
#   FWK_BIN_DIR=build/release
#   source tests/e2e/world.sh
#   world_init                      # WORLD_DIR, WORLD_PREFIX, clean-up on exit
#   world_ns relay; world_ns host; world_ns m1
#   world_link relay host           # ADDR_relay_host, ADDR_host_relay, LINK_relay_host
#   world_link relay m1
#   world_relay relay               # fwk-relayd with a test CA: RELAY_URL, RELAY_CA
#   world_fwkd host host            # fwkd "host" in namespace "host", home $WORLD_DIR/host
#   world_fwk host team create "Night Crew" "Ana Lead"
#   world_down                      # also runs by itself on exit, even on failure
#
# Names of namespaces and computers are short lowercase words ([a-z][a-z0-9]*)
# because they become parts of variable names. Every process the world starts
# is recorded under $WORLD_DIR/procs, so world_down finds them from a trap
# or a subshell alike. The namespaces have no route out: each link is its own
# /24 and nothing forwards, so a namespace reaches exactly its neighbours.
#
# world_init takes over the EXIT, INT and TERM traps: on a failing exit it
# prints every log (world_logs), and on any exit it runs world_down.
#
# Settings: FWK_BIN_DIR (the build's programs; required), WORLD_KEEP=1 (keep
# $WORLD_DIR after world_down), WORLD_QUIET=1 (no progress lines).

# --- helpers ---------------------------------------------------------------

world_say() { [ "${WORLD_QUIET:-0}" = 1 ] || echo "world: $*" >&2; }

# Prints the message and every log, then ends the script with status 1.
world_fail() {
  echo "world: FAILED: $*" >&2
  world_logs >&2 || true
  exit 1
}

_world_name_ok() {
  [[ "$1" =~ ^[a-z][a-z0-9]*$ ]] || { echo "world: bad name '$1' (want [a-z][a-z0-9]*)" >&2; return 1; }
}

_world_netns() { echo "${WORLD_PREFIX}$1"; }

# world_wait SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds;
# fails after SECONDS.
world_wait() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.2
  done
}

# --- the world ---------------------------------------------------------------

world_init() {
  [ "$(id -u)" -eq 0 ] || { echo "world: needs root (network namespaces)" >&2; return 1; }
  [ -n "${FWK_BIN_DIR:-}" ] || { echo "world: set FWK_BIN_DIR to the build's bin folder" >&2; return 1; }
  FWK_BIN_DIR=$(cd "$FWK_BIN_DIR" && pwd)
  local p
  for p in fwkd fwk fwk-relayd; do
    [ -x "$FWK_BIN_DIR/$p" ] || { echo "world: $FWK_BIN_DIR/$p is missing; build it first" >&2; return 1; }
  done
  WORLD_DIR=$(mktemp -d /tmp/fwk-world.XXXXXX)
  chmod 755 "$WORLD_DIR"
  # Unique among concurrent worlds, and short: names stay readable in `ip netns`.
  WORLD_PREFIX="fw${WORLD_DIR##*.}-"
  mkdir -p "$WORLD_DIR/procs" "$WORLD_DIR/logs" "$WORLD_DIR/ns"
  : >"$WORLD_DIR/mounts"
  echo 0 >"$WORLD_DIR/links"
  export WORLD_DIR WORLD_PREFIX FWK_BIN_DIR
  trap '_world_exit' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  world_say "dir $WORLD_DIR, namespaces ${WORLD_PREFIX}*"
}

# On exit: the logs when the script failed, then the clean-up.
_world_exit() {
  local code=$?
  if [ "$code" -ne 0 ] && [ -z "${_WORLD_LOGS_SHOWN:-}" ] && [ -d "${WORLD_DIR:-/nonexistent}/logs" ]; then
    echo "world: exiting with status $code" >&2
    world_logs >&2 || true
  fi
  world_down
  exit "$code"
}

# world_ns NAME: a namespace with loopback up and forwarding off.
world_ns() {
  _world_name_ok "$1" || return 1
  local ns
  ns=$(_world_netns "$1")
  ip netns add "$ns" || return 1
  touch "$WORLD_DIR/ns/$1"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=0
}

# world_link A B: a veth pair between namespaces A and B on a /24 of its own.
# Exports ADDR_A_B (A's address on it), ADDR_B_A, and LINK_A_B = LINK_B_A
# (the device's name, the same on both ends).
world_link() {
  local a=$1 b=$2 n
  _world_name_ok "$a" && _world_name_ok "$b" || return 1
  n=$(($(cat "$WORLD_DIR/links") + 1))
  [ "$n" -le 250 ] || { echo "world: too many links" >&2; return 1; }
  echo "$n" >"$WORLD_DIR/links"
  local dev="v$n"
  ip link add "${WORLD_PREFIX}$n" netns "$(_world_netns "$a")" type veth \
    peer name "${WORLD_PREFIX}p$n" netns "$(_world_netns "$b")" || return 1
  ip -n "$(_world_netns "$a")" link set "${WORLD_PREFIX}$n" name "$dev"
  ip -n "$(_world_netns "$b")" link set "${WORLD_PREFIX}p$n" name "$dev"
  ip -n "$(_world_netns "$a")" addr add "10.77.$n.1/24" dev "$dev"
  ip -n "$(_world_netns "$b")" addr add "10.77.$n.2/24" dev "$dev"
  ip -n "$(_world_netns "$a")" link set "$dev" up
  ip -n "$(_world_netns "$b")" link set "$dev" up
  printf -v "ADDR_${a}_${b}" '%s' "10.77.$n.1"
  printf -v "ADDR_${b}_${a}" '%s' "10.77.$n.2"
  printf -v "LINK_${a}_${b}" '%s' "$dev"
  printf -v "LINK_${b}_${a}" '%s' "$dev"
  export "ADDR_${a}_${b}" "ADDR_${b}_${a}" "LINK_${a}_${b}" "LINK_${b}_${a}"
  echo "$a $b $dev 10.77.$n.1 10.77.$n.2" >>"$WORLD_DIR/linklist"
}

# world_link_state A B up|down: sets both ends of the link.
world_link_state() {
  local dev
  dev=$(_world_link_dev "$1" "$2") || return 1
  ip -n "$(_world_netns "$1")" link set "$dev" "$3"
  ip -n "$(_world_netns "$2")" link set "$dev" "$3"
}

_world_link_dev() {
  local a b dev rest
  while read -r a b dev rest; do
    if { [ "$a" = "$1" ] && [ "$b" = "$2" ]; } || { [ "$a" = "$2" ] && [ "$b" = "$1" ]; }; then
      echo "$dev"
      return 0
    fi
  done <"$WORLD_DIR/linklist"
  echo "world: no link between $1 and $2" >&2
  return 1
}

# world_link_loss A B PERCENT: drops that share of the packets leaving either
# end of the link; 0 clears it. netem where the kernel has it; these kernels
# often lack it, so otherwise an iptables random drop on the device, which
# loses the same share of packets but adds no delay.
world_link_loss() {
  local a=$1 b=$2 pct=$3 dev side ns rule
  dev=$(_world_link_dev "$a" "$b") || return 1
  for side in "$a" "$b"; do
    ns=$(_world_netns "$side")
    rule="$WORLD_DIR/loss-$side-$dev"
    tc -n "$ns" qdisc del dev "$dev" root 2>/dev/null || true
    if [ -f "$rule" ]; then
      ip netns exec "$ns" iptables -w -D OUTPUT -o "$dev" -m statistic --mode random \
        --probability "$(cat "$rule")" -j DROP || return 1
      rm -f "$rule"
    fi
    [ "$pct" = 0 ] && continue
    tc -n "$ns" qdisc add dev "$dev" root netem loss "${pct}%" 2>/dev/null && continue
    local p
    p=$(awk -v p="$pct" 'BEGIN { printf "%.4f", p / 100 }')
    ip netns exec "$ns" iptables -w -A OUTPUT -o "$dev" -m statistic --mode random --probability "$p" -j DROP ||
      return 1
    echo "$p" >"$rule"
  done
}

# world_link_rate A B RATE: caps both directions of the link (tc tbf; RATE
# as tc writes it, e.g. 20mbit); "off" lifts the cap. Not to be mixed with a
# netem loss on the same link: both are the device's root queue.
world_link_rate() {
  local a=$1 b=$2 rate=$3 dev side ns
  dev=$(_world_link_dev "$a" "$b") || return 1
  for side in "$a" "$b"; do
    ns=$(_world_netns "$side")
    tc -n "$ns" qdisc del dev "$dev" root 2>/dev/null || true
    [ "$rate" = off ] && continue
    tc -n "$ns" qdisc add dev "$dev" root tbf rate "$rate" burst 64kb latency 400ms || return 1
  done
}

# --- the relay ---------------------------------------------------------------

# world_relay NS [DOMAIN]: a test CA and a wildcard certificate made with
# openssl, and fwk-relayd serving DOMAIN (default relay.test) on port 443 of
# every address of NS. Exports RELAY_NS, RELAY_DOMAIN, RELAY_URL, RELAY_CA,
# RELAY_CERT, RELAY_KEY. A computer's daemon resolves the relay's names to the
# relay's address on the link between them (world_relay_env).
world_relay() {
  local ns=$1 domain=${2:-relay.test}
  _world_name_ok "$ns" || return 1
  local d="$WORLD_DIR/ca"
  mkdir -p "$d"
  (
    set -e
    cd "$d"
    exec >openssl.log 2>&1
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj '/CN=World Test CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=$domain"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s,DNS:*.%s\n' \
      "$domain" "$domain" >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem
  ) || { cat "$d/openssl.log" >&2; return 1; }
  export RELAY_NS=$ns RELAY_DOMAIN=$domain RELAY_URL="https://$domain" RELAY_CA="$d/ca.pem" \
    RELAY_CERT="$d/server.pem" RELAY_KEY="$d/server.key"
  printf '%s\n' "$FWK_BIN_DIR/fwk-relayd" --listen 0.0.0.0:443 --domain "$domain" \
    --cert "$RELAY_CERT" --key "$RELAY_KEY" >"$WORLD_DIR/procs/relay.cmd"
  echo "$ns" >"$WORLD_DIR/procs/relay.ns"
  world_start relay
}

# world_relay_env NS: the settings (one VAR=VALUE a line) that send the HTTPS
# of a daemon in NS to the relay: its URL, its names resolved to its address
# on the link to NS, and the test CA.
world_relay_env() {
  local ns=$1 addr
  [ -n "${RELAY_NS:-}" ] || return 0
  if [ "$ns" = "$RELAY_NS" ]; then
    addr=127.0.0.1
  else
    local var="ADDR_${RELAY_NS}_${ns}"
    addr=${!var:-}
    [ -n "$addr" ] || addr=$(awk -v r="$RELAY_NS" -v n="$ns" \
      '($1==r && $2==n) { print $4 } ($1==n && $2==r) { print $5 }' "$WORLD_DIR/linklist" | head -1)
  fi
  echo "FWK_RELAY=$RELAY_URL"
  [ -n "$addr" ] && echo "FWK_RESOLVE=$RELAY_DOMAIN=$addr,.$RELAY_DOMAIN=$addr"
  echo "FWK_EXTRA_CA=$RELAY_CA"
}

# --- processes -----------------------------------------------------------------

# world_fwkd NAME NS [VAR=VALUE...]: starts fwkd as computer NAME in NS with
# its home in $WORLD_DIR/NAME, verbose logs to $WORLD_DIR/logs/NAME.log, and
# waits until its local API answers. The extra settings are remembered for
# world_start NAME.
world_fwkd() {
  local name=$1 ns=$2
  shift 2
  _world_name_ok "$name" && _world_name_ok "$ns" || return 1
  local home="$WORLD_DIR/$name"
  mkdir -p "$home"
  {
    echo "FWK_HOME=$home"
    echo "HOME=$home"
    echo "XDG_DATA_HOME=$home/.local/share"
    echo "FWK_HOSTNAME=$name"
    echo "FWK_VERBOSE=1"
    echo "FWK_RELAY_MAP_URL=off"
    world_relay_env "$ns"
    local kv
    for kv in "$@"; do echo "$kv"; done
  } >"$WORLD_DIR/procs/$name.env"
  echo "$FWK_BIN_DIR/fwkd" >"$WORLD_DIR/procs/$name.cmd"
  echo "$ns" >"$WORLD_DIR/procs/$name.ns"
  world_start "$name"
}

# world_start NAME: starts NAME (a computer or "relay") again, as it was
# first started, and waits until it serves (30 s).
world_start() {
  local name=$1 ns cmd=() envs=()
  ns=$(cat "$WORLD_DIR/procs/$name.ns") || return 1
  mapfile -t cmd <"$WORLD_DIR/procs/$name.cmd"
  [ -f "$WORLD_DIR/procs/$name.env" ] && mapfile -t envs <"$WORLD_DIR/procs/$name.env"
  if world_running "$name"; then
    echo "world: $name is already running" >&2
    return 1
  fi
  local log="$WORLD_DIR/logs/$name.log" mark pid
  echo "==== world: start $name in $ns at $(date +%T.%N | cut -c1-12) ====" >>"$log"
  mark=$(wc -l <"$log")
  # Through env: one exec after another, so $! is the program itself.
  ip netns exec "$(_world_netns "$ns")" env "${envs[@]}" "${cmd[@]}" >>"$log" 2>&1 </dev/null &
  pid=$!
  # Out of the job table, so that bash does not report each kill; it still
  # reaps the process.
  disown "$pid"
  echo "$pid" >"$WORLD_DIR/procs/$name.pid"
  local until=$((SECONDS + 30))
  while :; do
    if [ "$name" = relay ]; then
      _world_log_has "$log" "$mark" " and its teams on " && break
    else
      world_fwk "$name" status >/dev/null 2>&1 && break
    fi
    if ! kill -0 "$pid" 2>/dev/null || [ "$(_world_state "$pid")" = Z ]; then
      echo "world: $name exited at start; its log:" >&2
      tail -n +"$((mark + 1))" "$log" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$until" ]; then
      echo "world: $name did not start serving within 30 s" >&2
      return 1
    fi
    sleep 0.2
  done
  world_say "started $name in $ns (pid $pid)"
}

_world_log_has() { tail -n +"$(($2 + 1))" "$1" | grep -q -- "$3"; }

_world_state() { awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# world_pid NAME: the process ID of NAME while it runs (not a zombie, and
# still our program: a recycled ID is not ours to signal).
world_pid() {
  local pid exe
  pid=$(cat "$WORLD_DIR/procs/$1.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  exe=$(head -1 "$WORLD_DIR/procs/$1.cmd")
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] || return 1
  [ "$(_world_state "$pid")" != Z ] || return 1
  echo "$pid"
}

world_running() { world_pid "$1" >/dev/null; }

# world_stop NAME [SIGNAL]: signals NAME (default TERM) and waits for it to
# end (30 s, then KILL). Returns 0 when it has ended, also when it was not
# running.
world_stop() {
  local name=$1 sig=${2:-TERM} pid
  pid=$(world_pid "$name") || return 0
  kill -s "$sig" "$pid" 2>/dev/null || true
  local until=$((SECONDS + 30))
  while world_running "$name"; do
    if [ "$SECONDS" -ge "$until" ]; then
      echo "world: $name (pid $pid) still runs 30 s after SIG$sig; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      until=$((SECONDS + 30))
    fi
    sleep 0.1
  done
  echo "==== world: $name stopped (SIG$sig) at $(date +%T.%N | cut -c1-12) ====" >>"$WORLD_DIR/logs/$name.log"
  world_say "stopped $name (SIG$sig)"
}

# world_exec NS COMMAND...: runs a command in namespace NS.
world_exec() {
  local ns=$1
  shift
  ip netns exec "$(_world_netns "$ns")" "$@"
}

# world_fwk NAME ARGS...: the command line, in NAME's namespace and with
# NAME's settings; its output and exit status pass through.
world_fwk() {
  local name=$1 ns envs=()
  shift
  ns=$(cat "$WORLD_DIR/procs/$name.ns") || return 1
  mapfile -t envs <"$WORLD_DIR/procs/$name.env"
  ip netns exec "$(_world_netns "$ns")" env "${envs[@]}" "$FWK_BIN_DIR/fwk" "$@"
}

# world_home NAME: the computer's home (FWK_HOME); its data is in .../fwkd.
world_home() { echo "$WORLD_DIR/$1"; }

# world_tmpfs PATH SIZE: an empty tmpfs of SIZE (e.g. 8m) over PATH, hiding
# what PATH held until world_untmpfs PATH. Only daemons started afterwards
# see it (each `ip netns exec` copies the mounts it starts with);
# world_tmpfs_resize PATH SIZE changes the size under them too. world_down
# unmounts what is left.
world_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" || return 1
  echo "$1" >>"$WORLD_DIR/mounts"
}

world_tmpfs_resize() { mount -o "remount,size=$2" "$1"; }

world_untmpfs() {
  umount "$1" || return 1
  grep -vxF -- "$1" "$WORLD_DIR/mounts" >"$WORLD_DIR/mounts.new" || true
  mv "$WORLD_DIR/mounts.new" "$WORLD_DIR/mounts"
}

# --- logs and the end ------------------------------------------------------------

# world_logs: every process's log, for a failure report.
world_logs() {
  [ -d "${WORLD_DIR:-/nonexistent}/logs" ] || return 0
  _WORLD_LOGS_SHOWN=1
  local f
  for f in "$WORLD_DIR"/logs/*.log; do
    [ -f "$f" ] || continue
    echo "-------- $(basename "$f" .log) --------"
    cat "$f"
  done
}

# world_down: ends every process of the world, unmounts, deletes the
# namespaces and (unless WORLD_KEEP=1) the folder. Safe to call twice.
world_down() {
  [ -n "${WORLD_DIR:-}" ] && [ -d "$WORLD_DIR/procs" ] || return 0
  local f pid name
  for f in "$WORLD_DIR"/procs/*.pid; do
    [ -f "$f" ] || continue
    pid=$(world_pid "$(basename "$f" .pid)") && kill -TERM "$pid" 2>/dev/null
  done
  local until=$((SECONDS + 10))
  for f in "$WORLD_DIR"/procs/*.pid; do
    [ -f "$f" ] || continue
    name=$(basename "$f" .pid)
    while world_running "$name" && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
    pid=$(world_pid "$name") && kill -KILL "$pid" 2>/dev/null
    rm -f "$f"
  done
  # Anything else still inside our namespaces (a command cut short).
  for f in "$WORLD_DIR"/ns/*; do
    [ -f "$f" ] || continue
    name=$(basename "$f")
    for pid in $(ip netns pids "$(_world_netns "$name")" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  if [ -f "$WORLD_DIR/mounts" ]; then
    tac "$WORLD_DIR/mounts" | while read -r f; do
      umount "$f" 2>/dev/null || umount -l "$f" 2>/dev/null || true
    done
    : >"$WORLD_DIR/mounts"
  fi
  for f in "$WORLD_DIR"/ns/*; do
    [ -f "$f" ] || continue
    ip netns del "$(_world_netns "$(basename "$f")")" 2>/dev/null || true
    rm -f "$f"
  done
  if [ "${WORLD_KEEP:-0}" = 1 ]; then
    world_say "kept $WORLD_DIR"
  else
    rm -rf "$WORLD_DIR"
  fi
}
