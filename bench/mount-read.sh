#!/usr/bin/env bash
# Footage read through the team folder, the FUSE mount of a member's fwkd,
# in the network namespaces of the team-read benchmark (tests/e2e/world.sh:
# owner = team host, member, relay, a link between each two), in one run:
#  (a) a 2 GiB file read cold with cat, against sshfs and rclone mount (VFS
#      cache off, and full) over sftp to an sshd on the owner;
#  (b) the same file again once every piece is cached, against cat of a
#      local copy on the same disk, both out of the page cache;
#  (c) SEEKS random seeks in a cold MP4 of about 2 GB (moov at the end):
#      ffmpeg -ss T -i FILE -frames:v 1, through the mount against sshfs,
#      and on the owner's own file from its page cache (the floor: decoding).
# Cold: the owner's pages evicted, a file the member never read (another
# name of the same bytes), a fresh sshfs or rclone mount. Every sequential
# read is BLAKE3-verified, and every decoded frame compared with sshfs's.
#   scripts/bench mount-read   (BYTES=, PASSES=, SEEKS=, MP4_SECONDS=)
# Last line: ours / the faster of sshfs and rclone mount, cold sequential.
set -euo pipefail
# shellcheck source=lib/sshd.sh
source "$(dirname "$0")/lib/sshd.sh"
# shellcheck source=lib/work.sh
source "$(dirname "$0")/lib/work.sh"
shopt -s inherit_errexit
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
bytes=${BYTES:-2147483648}
passes=${PASSES:-2}
seeks=${SEEKS:-20}
mp4_seconds=${MP4_SECONDS:-80}
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "mount-read bench: $*" >&2; exit 1; }
for tool in sshd ssh-keygen sshfs fusermount3 rclone ffmpeg ffprobe b3sum nsenter ip mountpoint; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || fail "$tool is missing (scripts/setup installs it)"
done
[ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null || fail "needs root and network namespaces"
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)

bench_work mount-read
mkdir -p "$work/team"

now_ns() { date +%s%N; }
rate() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
goal() { awk -v r="$1" -v g="$2" 'BEGIN { print ((r + 0 >= g + 0) ? "goal met" : "goal missed") }'; }
drop_pages() { sync; echo 1 >/proc/sys/vm/drop_caches; }
# The owner's pages of a file out of the page cache (all clean pages when
# the kernel does not take the hint).
cold() {
  sync
  dd if="$1" iflag=nocache count=0 status=none
  [ "$(fincore -nb -o RES "$1" 2>/dev/null | tr -d ' ')" = 0 ] || drop_pages
}

# --- the footage ----------------------------------------------------------------

footage=$work/footage
mkdir -p "$footage"
echo "making the test files..." >&2
head -c "$bytes" /dev/urandom >"$footage/big.bin"
want=$(b3sum --no-names "$footage/big.bin")
for k in $(seq 2 "$passes"); do ln "$footage/big.bin" "$footage/big-$k.bin"; done
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$mp4_seconds" \
  -vf "noise=alls=12:allf=t" -c:v libx264 -preset ultrafast -qp 0 -g 25 "$footage/clip.mp4" ||
  fail "ffmpeg could not make the MP4"
mp4_bytes=$(stat -c %s "$footage/clip.mp4")

# --- the team ---------------------------------------------------------------------

export FWK_BIN_DIR=$bin WORLD_QUIET=1
# shellcheck source=../tests/e2e/world.sh
source "$root/tests/e2e/world.sh"
bench_world "FWK_MOUNT=$work/team"
on() { world_exec "$@"; }

echo "starting the team..." >&2
world_fwk owner team create "Bench Team" "Owner" >"$work/logs/create.out" || fail "team create failed"
relay_up() { world_fwk owner status | grep '^relay: *reachable'; }
until_ok 60 relay_up || fail "the relay never carried the team"
code=$(world_fwk owner invite member | awk '$1 == "code:" { print $2 }')
world_fwk member join "$code" >"$work/logs/join.out" || fail "join: $(cat "$work/logs/join.out")"
host_direct() { world_fwk member status | grep '^host: *online.*direct'; }
until_ok 60 host_direct || true
path=$(world_fwk member status | sed -n 's/^host: *//p')
world_fwk owner share "$footage" >"$work/logs/share.out" || fail "share: $(cat "$work/logs/share.out")"

# The mount lives in the mount namespace of the member's fwkd.
in_mount() { nsenter -t "$(world_pid member)" -m -- "$@"; }
dir=$work/team/Shared\ with\ me/Owner/footage
until_ok 60 in_mount test -e "$dir/clip.mp4" || fail "the share never showed in the member's team folder"

sshd_setup "$work" "$ADDR_owner_member:22" <<<"Subsystem sftp internal-sftp"
world_exec owner "$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/logs/sshd.log" &
until_ok 10 on member bash -c "echo >/dev/tcp/$ADDR_owner_member/22" || fail "sshd on the owner does not answer"
ssh_opts="IdentityFile=$work/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR"
: >"$work/rclone.conf"
sftp=":sftp,host=$ADDR_owner_member,user=$(id -un),key_file=$work/user_key,shell_type=none,disable_hashcheck=true:$footage"

# --- (a) cold sequential reads ------------------------------------------------------

# Each runs SCRIPT in the member's view with $M the folder holding the
# footage, mounted first when the tool needs it; the mount is not timed.
# SCRIPT prints what is measured.
through_ours() { in_mount bash -c "M=\$1; $1" _ "$dir"; }
through_sshfs() {
  on member bash -c "set -e; sshfs -o ro,$ssh_opts $(id -un)@$ADDR_owner_member:$footage $work/mnt
    M=$work/mnt; $1; fusermount3 -u $work/mnt"
}
through_rclone() {
  on member bash -c "set -e; rclone mount --config $work/rclone.conf --read-only $2 '$sftp' $work/mnt \
      2>$work/logs/rclone.log & pid=\$!
    for _ in \$(seq 100); do mountpoint -q $work/mnt && break; sleep 0.1; done
    M=$work/mnt; $1; fusermount3 -u $work/mnt; wait \$pid"
}
# "<nanoseconds> <BLAKE3>" of one cat of $M/$1.
timed_cat() { echo "t0=\$(date +%s%N); s=\$(cat \"\$M/$1\" | b3sum --no-names); echo \$((\$(date +%s%N) - t0)) \$s"; }
measure() {
  local out ns sum
  cold "$footage/big.bin"
  out=$("$@") || fail "$1 could not read the file"
  read -r ns sum <<<"$out"
  [ "$sum" = "$want" ] || fail "$1 read bytes that differ from the owner's file"
  rate "$bytes" "$ns"
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }
ours_all=() sshfs_all=() off_all=() full_all=()
for pass in $(seq 1 "$passes"); do
  name=big.bin
  [ "$pass" = 1 ] || name=big-$pass.bin
  echo "pass $pass of $passes: $bytes bytes cold through ours, sshfs, rclone mount (cache off, full)..." >&2
  ours_all+=("$(measure through_ours "$(timed_cat "$name")")")
  sshfs_all+=("$(measure through_sshfs "$(timed_cat big.bin)")")
  off_all+=("$(measure through_rclone "$(timed_cat big.bin)" "--vfs-cache-mode off")")
  full_all+=("$(measure through_rclone "$(timed_cat big.bin)" "--vfs-cache-mode full --cache-dir $work/rclone-$pass")")
  rm -rf "$work/rclone-$pass"
  echo "pass $pass: ours ${ours_all[-1]}, sshfs ${sshfs_all[-1]}, rclone mount off ${off_all[-1]}, full ${full_all[-1]} MB/s; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
ours=$(best "${ours_all[@]}")
sshfs_rate=$(best "${sshfs_all[@]}")
off_rate=$(best "${off_all[@]}")
full_rate=$(best "${full_all[@]}")
other=$(best "$sshfs_rate" "$off_rate" "$full_rate")

# --- (b) warm: every piece in the member's cache ----------------------------------

cp "$footage/big.bin" "$work/local.bin"
drop_pages
read -r ns sum < <(through_ours "$(timed_cat big.bin)")
[ "$sum" = "$want" ] || fail "the warm read differs from the owner's file"
warm=$(rate "$bytes" "$ns")
drop_pages
read -r ns sum < <(M=$work bash -c "$(timed_cat local.bin)")
[ "$sum" = "$want" ] || fail "the local copy differs"
local_rate=$(rate "$bytes" "$ns")
rm -f "$work/local.bin"

# --- (c) random seeks in a cold MP4 -------------------------------------------------

points=$(awk -v n="$seeks" -v d="$mp4_seconds" 'BEGIN { srand(16); for (i = 0; i < n; i++) printf "%.2f ", 0.5 + rand() * (d - 2) }')
# "<nanoseconds> <hash of the frame>" per seek.
seek_script="for t in $points; do t0=\$(date +%s%N)
  h=\$(ffmpeg -v error -nostdin -ss \$t -i \"\$M/clip.mp4\" -frames:v 1 -f rawvideo -pix_fmt rgb24 - | sha256sum)
  echo \$((\$(date +%s%N) - t0)) \${h%% *}; done"
echo "$seeks seeks in a cold $mp4_bytes-byte MP4 through ours and sshfs..." >&2
cold "$footage/clip.mp4"
mapfile -t ours_seeks < <(through_ours "$seek_script")
cold "$footage/clip.mp4"
mapfile -t sshfs_seeks < <(through_sshfs "$seek_script")
# What finding and decoding the frames costs without any network: the
# floor under both.
cat "$footage/clip.mp4" >/dev/null
mapfile -t local_seeks < <(M=$footage bash -c "$seek_script")
[ "${#ours_seeks[@]}" = "$seeks" ] && [ "${#sshfs_seeks[@]}" = "$seeks" ] && [ "${#local_seeks[@]}" = "$seeks" ] ||
  fail "a seek failed"
for i in $(seq 0 $((seeks - 1))); do
  [ "${ours_seeks[$i]#* }" = "${sshfs_seeks[$i]#* }" ] || fail "seek $((i + 1)) decoded another frame than sshfs"
  [ "${ours_seeks[$i]#* }" = "${local_seeks[$i]#* }" ] || fail "seek $((i + 1)) decoded another frame than the owner's file"
done
mean_ms() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.1f", s / NR / 1e6 }'; }
ours_seek=$(mean_ms "${ours_seeks[@]}")
sshfs_seek=$(mean_ms "${sshfs_seeks[@]}")
local_seek=$(mean_ms "${local_seeks[@]}")

# --- report -------------------------------------------------------------------------

r_cold=$(ratio "$ours" "$other")
r_warm=$(ratio "$warm" "$local_rate")
r_seek=$(ratio "$sshfs_seek" "$ours_seek")
echo "topology: network namespaces owner (team host), member, relay; team network member->owner: $path; sftp member->owner's sshd"
echo "(a) cold $bytes-byte sequential read, best of $passes: ours (team folder, cat) $ours MB/s; sshfs $sshfs_rate MB/s; rclone mount cache off $off_rate MB/s, cache full $full_rate MB/s"
echo "(a) ours / fastest other = $r_cold ($(goal "$r_cold" 1.2): at least 1.2)"
echo "(b) warm read (every piece cached, page cache dropped): ours $warm MB/s, cat of a local copy $local_rate MB/s; ratio $r_warm ($(goal "$r_warm" 0.8): at least 0.8)"
echo "(c) $seeks cold seeks, ffmpeg -ss to one decoded frame: ours mean $ours_seek ms, sshfs mean $sshfs_seek ms (the owner's file from its page cache: $local_seek ms); sshfs / ours = $r_seek ($(goal "$r_seek" 2): at least 2)"
echo "$r_cold"
