# shellcheck shell=bash
# The working folder of a benchmark that runs programs and maybe the
# network-namespace world (tests/e2e/world.sh), sourced by it:
#   bench_work NAME   makes $work on the disk (like footage and the piece
#                     cache, not in memory) with logs/ and mnt/, and arms the
#                     exit handler
#   bench_world ...   starts the world's three computers (below)
#   until_ok SECS CMD polls CMD until it succeeds, for up to SECS seconds
# On exit: the last lines of every log when the run failed, the world taken
# down, the benchmark's own bench_cleanup when it defines one, the folder
# removed.
bench_work() {
  work=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-$1.XXXXXX")
  chmod 755 "$work"
  mkdir -p "$work/logs" "$work/mnt"
  bench_trap
}

until_ok() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

bench_trap() {
  trap _bench_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

_bench_exit() {
  local rc=$? f
  if [ "$rc" -ne 0 ]; then
    for f in "$work"/logs/*.log "${WORLD_DIR:-/nonexistent}"/logs/*.log; do
      [ -f "$f" ] && { echo "-------- $(basename "$f" .log) (last lines) --------"; tail -40 "$f"; } >&2
    done
  fi
  declare -F world_down >/dev/null && world_down
  declare -F bench_cleanup >/dev/null && bench_cleanup
  rm -rf "$work"
  exit "$rc"
}

# Three computers in the namespace world (tests/e2e/world.sh, sourced
# first): the relay, and owner and member each running fwkd, a link between
# each two; the member's fwkd gets the settings given ("NAME=value").
bench_world() {
  world_init
  # Ours again: the world's own clean-up runs from it.
  bench_trap
  world_ns relay
  world_ns owner
  world_ns member
  world_link relay owner
  world_link relay member
  world_link owner member
  world_relay relay
  world_fwkd owner owner
  world_fwkd member member "$@"
}
