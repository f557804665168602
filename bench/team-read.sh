#!/usr/bin/env bash
# A member of a real team (fwkd, fwk-relayd, the fwk command line) reads a
# 2 GiB file of the team host's share cold through its daemon's local API
# read route, in sequential 16 MiB requests like an application; against
# `cat` of the same file on an sshfs mount of the owner's folder and
# `rclone cat` over sftp, both to an sshd this script starts on the owner
# with throwaway keys, in the same run; then the time to the first 1 MiB of
# cold MP4s whose moov is at the end. Every read is hashed (BLAKE3) against
# the owner's file. The three tools take turns for PASSES passes and each
# keeps its best, as the machine may be busy with other work.
#
# Three network namespaces (tests/e2e/world.sh): the owner (the team host),
# the member and the relay, with a link between each two; the member joins
# through the relay and then reaches the owner directly, as sshfs does. On
# loopback instead when namespaces are not available (or with --net
# loopback).
#   scripts/bench team-read [--net ns|loopback]   (BYTES=, CHUNK=, PASSES=, RUNS=, MP4_SECONDS=)
# Last line: ours / sshfs (throughput).
set -euo pipefail
# shellcheck source=lib/sshd.sh
source "$(dirname "$0")/lib/sshd.sh"
# shellcheck source=lib/loopback.sh
source "$(dirname "$0")/lib/loopback.sh"
# shellcheck source=lib/work.sh
source "$(dirname "$0")/lib/work.sh"
shopt -s inherit_errexit
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
reader=$bin/bench_team_read
bytes=${BYTES:-2147483648}
chunk=${CHUNK:-16777216}
passes=${PASSES:-3}
runs=${RUNS:-7}
mp4_seconds=${MP4_SECONDS:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
world=$root/tests/e2e/world.sh
net=auto
while [ $# -gt 0 ]; do
  case "$1" in
    --net) net=$2; shift 2 ;;
    *) echo "team-read bench: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in sshd ssh ssh-keygen sshfs fusermount3 rclone ffmpeg b3sum openssl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "team-read bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
if [ "$net" = auto ]; then
  net=loopback
  if [ "$(id -u)" -eq 0 ] && [ -f "$world" ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then net=ns; fi
fi
case "$net" in ns | loopback) ;; *) echo "team-read bench: --net ns or loopback" >&2; exit 2 ;; esac

bench_work team-read
pids=()
bench_cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && { fusermount3 -uz "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true; }
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

fail() { echo "team-read bench: $*" >&2; exit 1; }
now_ns() { date +%s%N; }
rate() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }

# --- the footage ----------------------------------------------------------------

footage=$work/footage
mkdir -p "$footage"
echo "making the test files..." >&2
head -c "$bytes" /dev/urandom >"$footage/big.bin"
want_big=$(b3sum --no-names "$footage/big.bin")
# Each cold read of ours needs a file the member has never seen: another
# name of the same bytes is another file of the share, with a piece cache
# entry of its own.
bigs=(big.bin)
for k in $(seq 2 "$passes"); do
  ln "$footage/big.bin" "$footage/big-$k.bin"
  bigs+=("big-$k.bin")
done
# The encoder's default layout writes the moov after the media data. Noise
# keeps lossless H.264 near camera-original rates: 10 s make about 250 MB.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$mp4_seconds" -vf "noise=alls=12:allf=t" \
  -c:v libx264 -preset ultrafast -qp 0 -g 25 -c:a aac -shortest "$footage/clip-1.mp4" ||
  fail "ffmpeg could not make the MP4"
python3 - "$footage/clip-1.mp4" <<'PY' || fail "the MP4's moov is not at its end"
import struct, sys
d = open(sys.argv[1], "rb")
boxes, at = [], 0
while True:
    h = d.read(8)
    if len(h) < 8: break
    size, kind = struct.unpack(">I4s", h)
    if size == 1: size = struct.unpack(">Q", d.read(8))[0]
    boxes.append(kind)
    if size < 8: break
    at += size; d.seek(at)
sys.exit(0 if boxes and boxes[-1] == b"moov" and b"mdat" in boxes else 1)
PY
mp4_bytes=$(stat -c %s "$footage/clip-1.mp4")
clips=(clip-1.mp4)
for k in $(seq 2 "$runs"); do
  ln "$footage/clip-1.mp4" "$footage/clip-$k.mp4"
  clips+=("clip-$k.mp4")
done
head -c 1048576 "$footage/clip-1.mp4" >"$work/first-want.bin"

# Out of the page cache, so that every read starts at the owner's disk. Per
# file where the kernel takes the hint, else all clean pages (a machine
# shared with others pays for that).
cold() {
  local f resident
  sync
  for f in "$@"; do
    dd if="$f" iflag=nocache count=0 status=none
    resident=$(fincore -nb -o RES "$f" 2>/dev/null | tr -d " " || echo unknown)
    if [ "$resident" != 0 ]; then
      echo 3 2>/dev/null >/proc/sys/vm/drop_caches || echo "team-read bench: $f stays in the page cache" >&2
    fi
  done
}

# --- the computers ----------------------------------------------------------------

if [ "$net" = ns ]; then
  export FWK_BIN_DIR=$bin WORLD_QUIET=1
  # shellcheck source=../tests/e2e/world.sh
  source "$world"
  bench_world
  on() { world_exec "$@"; }
  fwk_on() { world_fwk "$@"; }
  home_of() { world_home "$1"; }
  ssh_addr=$ADDR_owner_member
  ssh_port=22
  topology="network namespaces owner (team host), member and relay, a link between each two; the member joined through the relay"
else
  loopback_team FWK_VERBOSE=1 FWK_VERBOSE=1
  ssh_addr=127.0.0.1
  ssh_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  topology="loopback: owner (team host), member and relay on 127.0.0.1; the member joined through the relay"
fi

team_up
fwk_on owner share "$footage" >"$work/logs/share.out" || fail "share: $(cat "$work/logs/share.out")"

member_home=$(home_of member)
find_files() { on member env FWK_HOME="$member_home" "$reader" find footage "${bigs[@]}" "${clips[@]}"; }
until_ok 60 find_files || fail "the share never reached the member"
mapfile -t found < <(find_files)
read -r _ _ big_size <<<"${found[0]}"
[ "$big_size" = "$bytes" ] || fail "the member sees $big_size bytes, not $bytes"

# --- sshd on the owner -----------------------------------------------------------

sshd_setup "$work" "$ssh_addr:$ssh_port" <<< "Subsystem sftp internal-sftp"
if [ "$net" = ns ]; then
  world_exec owner "$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/logs/sshd.log" &  # world_down ends it
else
  "$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/logs/sshd.log" &
  pids+=($!)
fi
until_ok 10 on member bash -c "echo >/dev/tcp/$ssh_addr/$ssh_port" || fail "sshd on the owner does not answer"
ssh_opts="IdentityFile=$work/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR"

# --- the 2 GiB read -------------------------------------------------------------

# CPU time (user + system, in clock ticks) the processes have used so far.
cpu_ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$t"; }
# The member's fwkd: the process of that name whose FWK_HOME is the member's.
member_pid=
for p in /proc/[0-9]*; do
  [ "$(cat "$p/comm" 2>/dev/null)" = fwkd ] || continue
  tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "FWK_HOME=$member_home" && member_pid=${p#/proc/}
done
[ -n "$member_pid" ] || fail "the member's fwkd is not among the processes"

# Each prints "<nanoseconds> <BLAKE3 of the bytes read>"; $1 is the pass.
read_ours() {
  local t0 t1 c0 sum id version
  read -r id version _ <<<"${found[$(($1 - 1))]}"
  c0=$(cpu_ticks "$member_pid")
  t0=$(now_ns)
  sum=$(on member env FWK_HOME="$member_home" "$reader" read "$id" "$version" "$bytes" "$chunk" \
    2>"$work/logs/ours.err" | b3sum --no-names) || return 1
  t1=$(now_ns)
  echo "$(($(cpu_ticks "$member_pid") - c0))" >"$work/logs/ours.cpu"
  echo "$((t1 - t0)) $sum"
}
# Mounted, read and unmounted in one shell: `ip netns exec` gives each
# command a mount namespace of its own. The mount is not timed.
read_sshfs() {
  on member bash -c '
    set -euo pipefail
    sshfs -o "ro,$1" -p "$2" "$(id -un)@$3:$4" "$5"
    # sshfs and the ssh under it, which decrypts: the counterpart of fwkd.
    procs="$(pgrep -n -f "^sshfs .*$5" || true) $(pgrep -f "^ssh .*$3.* -s sftp" | tr "\n" " " || true)"
    cpu() { local p t=0; for p in $procs; do t=$((t + $(awk "{ print \$14 + \$15 }" "/proc/$p/stat"))); done; echo "$t"; }
    c0=$(cpu)
    t0=$(date +%s%N)
    sum=$(cat "$5/big.bin" | b3sum --no-names)
    t1=$(date +%s%N)
    echo "$(($(cpu) - c0))" >"$6"
    fusermount3 -u "$5"
    echo "$((t1 - t0)) $sum"' _ "$ssh_opts" "$ssh_port" "$ssh_addr" "$footage" "$work/mnt" "$work/logs/sshfs.cpu"
}
: >"$work/rclone.conf"
read_rclone() {
  local t0 t1 sum
  t0=$(now_ns)
  sum=$(on member rclone cat --config "$work/rclone.conf" \
    ":sftp,host=$ssh_addr,port=$ssh_port,user=$(id -un),key_file=$work/user_key,shell_type=none,disable_hashcheck=true:$footage/big.bin" \
    2>"$work/logs/rclone.err" | b3sum --no-names) || return 1
  t1=$(now_ns)
  echo "$((t1 - t0)) $sum"
}

measure() {
  local name=$1 out ns sum
  cold "$footage/big.bin"
  out=$("read_$name" "$2") || fail "$name could not read the file $(tail -3 "$work/logs/$name.err" 2>/dev/null)"
  read -r ns sum <<<"$out"
  [ "$sum" = "$want_big" ] || fail "$name read bytes that differ from the owner's file (BLAKE3 $sum, want $want_big)"
  sync  # the member's piece cache reaches the disk before the next tool starts
  rate "$bytes" "$ns"
}
# CPU seconds per GiB of the last read of a tool that records them.
cpu_per_gib() { awk -v t="$(cat "$work/logs/$1.cpu")" -v hz="$(getconf CLK_TCK)" -v b="$bytes" 'BEGIN { printf "%.2f", t / hz / (b / 1073741824) }'; }

echo "topology: $topology; team network member->owner: $path; sshfs and rclone: member->owner's sshd at $ssh_addr:$ssh_port"
echo "file: $bytes random bytes, cold for each tool (owner's pages evicted, member's piece cache empty, fresh sshfs mount), every read BLAKE3-verified; $(nproc) cores"
best() { printf '%s\n' "$@" | sort -g | tail -1; }
ours_all=() sshfs_all=() rclone_all=() ours_cpu=() sshfs_cpu=()
for pass in $(seq 1 "$passes"); do
  echo "pass $pass of $passes: reading $bytes bytes cold with ours, sshfs, rclone..." >&2
  ours_all+=("$(measure ours "$pass")")
  sshfs_all+=("$(measure sshfs "$pass")")
  ours_cpu+=("$(cpu_per_gib ours)")
  sshfs_cpu+=("$(cpu_per_gib sshfs)")
  rclone_all+=("$(measure rclone "$pass")")
  echo "pass $pass: CPU s/GiB: member fwkd ${ours_cpu[-1]}, sshfs+ssh ${sshfs_cpu[-1]}"
  echo "pass $pass: ours ${ours_all[-1]} MB/s ($(sed -n 's/^read: //p' "$work/logs/ours.err")), sshfs ${sshfs_all[-1]} MB/s, rclone ${rclone_all[-1]} MB/s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
ours=$(best "${ours_all[@]}")
sshfs_rate=$(best "${sshfs_all[@]}")
rclone_rate=$(best "${rclone_all[@]}")

# --- time to the first MiB of a cold MP4 -----------------------------------------

echo "first MiB of $runs cold MP4s..." >&2
ms=()
for k in $(seq 1 "$runs"); do
  read -r id version _ <<<"${found[$((passes + k - 1))]}"
  cold "$footage/clip-1.mp4"
  t=$(on member env FWK_HOME="$member_home" "$reader" first "$id" "$version" 1048576 "$work/first.bin") ||
    fail "the first MiB of ${clips[$((k - 1))]} could not be read"
  cmp -s "$work/first.bin" "$work/first-want.bin" || fail "the first MiB of ${clips[$((k - 1))]} differs"
  ms+=("$t")
  # Readahead and the layout's fetch of the moov settle before the next run.
  sleep 2
done
first=$(printf '%s\n' "${ms[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "median %.1f ms, min %.1f ms, max %.1f ms", v[int((NR + 1) / 2)], v[1], v[NR] }')
median=$(printf '%s\n' "${ms[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

# --- report ----------------------------------------------------------------------

goal() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { ok = op == ">=" ? a >= b : a < b; print ok ? "goal met" : "goal missed" }'; }
r_sshfs=$(awk -v a="$ours" -v b="$sshfs_rate" 'BEGIN { printf "%.3f", a / b }')
r_rclone=$(awk -v a="$ours" -v b="$rclone_rate" 'BEGIN { printf "%.3f", a / b }')
echo "ours (local API read route, sequential $chunk-byte requests), best of $passes: $ours MB/s"
echo "sshfs ($(sshfs --version 2>&1 | sed -n 's/^SSHFS version /sshfs /p'), $(ssh -V 2>&1 | cut -d, -f1), cat), best of $passes: $sshfs_rate MB/s"
echo "rclone ($(rclone version 2>/dev/null | head -1), cat over sftp), best of $passes: $rclone_rate MB/s"
echo "ours / sshfs = $r_sshfs ($(goal "$r_sshfs" ">=" 1.2): at least 1.2)"
echo "ours / rclone = $r_rclone"
least() { printf '%s\n' "$@" | sort -g | head -1; }
cpu_ours=$(least "${ours_cpu[@]}")
cpu_sshfs=$(least "${sshfs_cpu[@]}")
echo "CPU seconds per GiB, least of $passes: member fwkd $cpu_ours, sshfs+ssh $cpu_sshfs ($(goal "$cpu_sshfs" ">=" "$cpu_ours"): no more than sshfs)"
echo "first 1 MiB of a cold MP4 ($mp4_bytes bytes, moov at the end), $runs runs: $first ($(goal "$median" "<" 100): under 100 ms)"
echo "ours: $ours MB/s, sshfs: $sshfs_rate MB/s, rclone: $rclone_rate MB/s"
echo "$r_sshfs"
