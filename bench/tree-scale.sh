#!/usr/bin/env bash
# A reel of image-sequence frames in the team folder: FILES small frame files
# (4 KiB, 1,000 to a folder) shared by the team host and seen by a member
# through its mounted team folder, both real fwkd processes on loopback with
# fwk-relayd between them (lib/loopback.sh). In one run:
#  - seconds from the end of the owner's scan (`fwk share` returns once it
#    has walked the folder) until `find -type f` in the member's mount lists
#    every file;
#  - `ls -lR`, `find -type f` and a `stat` of every file (by path, from the
#    owner's list) through the member's mount, through sshfs and through
#    rclone mount of the same folder over sftp to a throwaway sshd on
#    loopback (lib/sshd.sh), and on the owner's disk. Each once, cold-ish:
#    every mount has been walked by one untimed `find -type f` (ours: the
#    listing check above; sshfs and rclone: right after mounting); the
#    owner's disk is warm, as nothing is dropped system-wide;
#  - each fwkd's resident memory (VmRSS), the higher of two samples (after
#    the listing and after the walks), per 1,000 files; the goal is judged
#    on it, and the peak (VmHWM) after the walks is shown beside it;
#  - one frame rewritten on the owner with a new size: bytes the member's
#    fwkd received on its TCP sockets (the kernel's bytes_received of every
#    socket, polled with ss while waiting, new sockets counted from 0) and
#    seconds until `stat` in the member's mount shows the new size;
#  - bytes each fwkd wrote in a quiet window (/proc/PID/io write_bytes: what
#    reached the storage layer, also counted for files later rewritten or
#    removed; wchar alongside, which adds writes to pipes and sockets).
#   scripts/bench tree-scale [--files N] [--quiet SECONDS] [--limit SECONDS]
# --files: a multiple of 1,000 (default 100,000); --quiet: the quiet window
# (default 60); --limit: the most any one walk or wait may take (default
# 900), a walk cut there is reported as more than the limit.
# Last line: our `ls -lR` time / sshfs's (a lower bound when ours was cut).
set -euo pipefail
# shellcheck source=lib/sshd.sh
source "$(dirname "$0")/lib/sshd.sh"
# shellcheck source=lib/loopback.sh
source "$(dirname "$0")/lib/loopback.sh"
# shellcheck source=lib/work.sh
source "$(dirname "$0")/lib/work.sh"
shopt -s inherit_errexit
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}
files=100000
quiet=60
limit=900
frame_bytes=4096
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --quiet) quiet=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) echo "tree-scale bench: unknown option $1" >&2; exit 2 ;;
  esac
done
fail() { echo "tree-scale bench: $*" >&2; exit 1; }
[[ "$files" =~ ^[1-9][0-9]*000$ ]] || fail "--files takes a multiple of 1000"
[[ "$quiet" =~ ^[0-9]+$ && "$limit" =~ ^[1-9][0-9]*$ ]] || fail "--quiet and --limit take whole seconds"
folders=$((files / 1000))
for tool in sshd ssh-keygen sshfs fusermount3 rclone mountpoint ss openssl python3 timeout split; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || fail "$tool is missing (scripts/setup installs it)"
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)

bench_work tree-scale
pids=()
bench_cleanup() {
  local m pid
  for m in "$work/mnt" "$work/team"; do
    mountpoint -q "$m" 2>/dev/null && { fusermount3 -uz "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
now_ns() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }

# --- the reel ---------------------------------------------------------------------

reel=$work/reel
echo "making $files frames of $frame_bytes bytes in $folders folders..." >&2
head -c $((1000 * frame_bytes)) /dev/urandom >"$work/shot.bin"
for s in $(seq -f '%04g' 1 "$folders"); do
  mkdir -p "$reel/Shot $s"
  split -b "$frame_bytes" -d -a 4 --additional-suffix=.dpx "$work/shot.bin" "$reel/Shot $s/frame_"
done
rm "$work/shot.bin"
(cd "$reel" && find . -type f -print0) >"$work/paths"

# --- the team -----------------------------------------------------------------------

mkdir -p "$work/team"
loopback_team "FWK_MOUNT=off" "FWK_MOUNT=$work/team"
team_up
team_dir="$work/team/Shared with me/Owner/reel"
echo "sharing the reel..." >&2
fwk_on owner share "$reel" >"$work/logs/share.out" || fail "share: $(cat "$work/logs/share.out")"
scan_end=$(now_ns)

count_files() { find "$1" -type f 2>/dev/null | wc -l; }
listed=
while [ $(($(now_ns) - scan_end)) -lt $((limit * 1000000000)) ]; do
  if [ "$(count_files "$team_dir")" = "$files" ]; then
    listed=$(secs $(($(now_ns) - scan_end)))
    break
  fi
  sleep 0.2
done
[ -n "$listed" ] || fail "the member's mount did not list all $files files within $limit s"

rss_kib() { awk -v k="${2:-VmRSS}:" '$1 == k { print $2 }' "/proc/$1/status"; }
owner_rss=$(rss_kib "$owner_pid")
member_rss=$(rss_kib "$member_pid")

# --- the walks ----------------------------------------------------------------------

sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sshd_setup "$work" "127.0.0.1:$sshd_port" <<<"Subsystem sftp internal-sftp"
"$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/logs/sshd.log" &
pids+=($!)
until_ok 10 bash -c "echo >/dev/tcp/127.0.0.1/$sshd_port" || fail "the throwaway sshd does not answer"
ssh_opts="IdentityFile=$work/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR"
: >"$work/rclone.conf"

# Each walk runs in DIR under the time limit; it prints seconds and what it
# saw (lines of ls -lR, files found, bytes stat'ed), or ">LIMIT" and what
# it saw by then.
walk() {
  local what=$1 dir=$2 t0 rc=0 out
  t0=$(now_ns)
  case "$what" in
    ls) out=$(cd "$dir" && timeout "$limit" ls -lR . 2>/dev/null | wc -l) || rc=$? ;;
    find) out=$(cd "$dir" && timeout "$limit" find . -type f 2>/dev/null | wc -l) || rc=$? ;;
    stat) out=$(cd "$dir" && timeout "$limit" xargs -0 stat -c %s <"$work/paths" 2>/dev/null |
      awk '{ s += $1 } END { print s + 0 }') || rc=$? ;;
  esac
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then echo ">$limit $out"; else echo "$(secs $(($(now_ns) - t0))) $out"; fi
}
declare -A took saw
walks() {
  local tool=$1 dir=$2 what
  for what in ls find stat; do
    echo "$what through $tool..." >&2
    read -r "took[$tool.$what]" "saw[$tool.$what]" < <(walk "$what" "$dir")
  done
}
mount_sshfs() { sshfs -o "ro,$ssh_opts" -p "$sshd_port" "$(id -un)@127.0.0.1:$reel" "$work/mnt"; }
mount_rclone() {
  rclone mount --config "$work/rclone.conf" --read-only \
    ":sftp,host=127.0.0.1,port=$sshd_port,user=$(id -un),key_file=$work/user_key,shell_type=none,disable_hashcheck=true:$reel" \
    "$work/mnt" 2>"$work/logs/rclone.log" &
  pids+=($!)
  until_ok 20 mountpoint -q "$work/mnt" || fail "rclone mount did not mount"
}

walks disk "$reel"
walks ours "$team_dir"
for tool in sshfs rclone; do
  "mount_$tool" || fail "$tool could not mount the reel"
  [ "$(count_files "$work/mnt")" = "$files" ] || fail "$tool lists another number of files than $files"
  walks "$tool" "$work/mnt"
  fusermount3 -u "$work/mnt"
done
# What the owner's disk showed is the yardstick of the others.
for tool in ours sshfs rclone; do
  for what in ls find stat; do
    [ "${saw[$tool.$what]}" = "${saw[disk.$what]}" ] || [[ "${took[$tool.$what]}" == ">"* ]] ||
      fail "$what through $tool saw ${saw[$tool.$what]}, the owner's disk ${saw[disk.$what]}"
  done
done

most() { printf '%s\n' "$@" | sort -n | tail -1; }
owner_rss=$(most "$owner_rss" "$(rss_kib "$owner_pid")")
member_rss=$(most "$member_rss" "$(rss_kib "$member_pid")")
owner_hwm=$(rss_kib "$owner_pid" VmHWM)
member_hwm=$(rss_kib "$member_pid" VmHWM)

# --- one changed frame ------------------------------------------------------------

# "local peer bytes_received" of every TCP socket of the process.
tcp_received() {
  ss -tinpH | awk -v pid="pid=$1," '
    /^[A-Z]/ { mine = index($0, pid) > 0; key = $4 " " $5; next }
    mine { n = 0; if (match($0, /bytes_received:[0-9]+/)) n = substr($0, RSTART + 15, RLENGTH - 15); print key, n }'
}
frame="Shot $(printf %04d $(((folders + 1) / 2)))/frame_0500.dpx"
new_size=$((frame_bytes + 1904))
tcp_received "$member_pid" >"$work/tcp.0"
head -c "$new_size" /dev/urandom >"$reel/$frame"
changed=$(now_ns)
visible=
k=0
while [ $(($(now_ns) - changed)) -lt $((limit * 1000000000)) ]; do
  k=$((k + 1))
  tcp_received "$member_pid" >"$work/tcp.$k"
  if [ "$(stat -c %s "$team_dir/$frame" 2>/dev/null)" = "$new_size" ]; then
    visible=$(secs $(($(now_ns) - changed)))
    break
  fi
  sleep 0.1
done
[ -n "$visible" ] || fail "the changed frame did not show in the member's mount within $limit s"
# A socket's last count less its count before the change (0 when it is new).
wire=$(for i in $(seq 0 "$k"); do sed "s/^/$i /" "$work/tcp.$i"; done | awk '
  $1 == 0 { base[$2 " " $3] = $4 }
  { last[$2 " " $3] = $4 }
  END { for (s in last) t += last[s] - base[s]; print t + 0 }')

# --- a quiet window ---------------------------------------------------------------

io() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/io"; }
echo "a quiet window of $quiet s..." >&2
sleep 5  # what the change set going settles first
declare -A io0
for who in owner member; do
  pid_var=${who}_pid
  for k in write_bytes wchar; do io0[$who.$k]=$(io "${!pid_var}" "$k"); done
done
sleep "$quiet"
declare -A wrote
for who in owner member; do
  pid_var=${who}_pid
  for k in write_bytes wchar; do wrote[$who.$k]=$(($(io "${!pid_var}" "$k") - ${io0[$who.$k]})); done
done

# --- report -----------------------------------------------------------------------

num() { echo "${1#>}"; }
ratio() { awk -v a="$(num "$1")" -v b="$(num "$2")" 'BEGIN { printf "%.3f", a / b }'; }
# "met" or "missed" for A OP B (<=, <, >=); a figure cut at the limit is a lower bound.
goal() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { ok = op == "<=" ? a <= b : op == "<" ? a < b : a >= b; print ok ? "met" : "missed" }'; }
per_k() { awk -v kib="$1" -v n="$files" 'BEGIN { printf "%.0f", kib * 1000 / n }'; }

echo "topology: loopback; owner (team host) and member fwkd, fwk-relayd; member->host: $path; sshfs and rclone mount: sftp to sshd on 127.0.0.1:$sshd_port; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reel: $files files of $frame_bytes bytes in $folders folders of 1000"
printf '%-22s %12s %12s %14s %14s\n' "walk, seconds" ours sshfs "rclone mount" "owner's disk"
for what in ls find stat; do
  label=$what
  case "$what" in ls) label="ls -lR" ;; find) label="find -type f" ;; stat) label="stat of every file" ;; esac
  printf '%-22s %12s %12s %14s %14s\n' "$label" "${took[ours.$what]}" "${took[sshfs.$what]}" "${took[rclone.$what]}" "${took[disk.$what]}"
done
r_ls=$(ratio "${took[ours.ls]}" "${took[sshfs.ls]}")
r_find=$(ratio "${took[ours.find]}" "${took[disk.find]}")
owner_k=$(per_k "$owner_rss")
member_k=$(per_k "$member_rss")
printf '%-48s %-42s %s\n' goal figure ""
row() { printf '%-48s %-42s %s\n' "$@"; }
row "ls -lR at least as fast as sshfs" "ours / sshfs = $r_ls" "$(goal "$r_ls" "<=" 1)"
row "find within 2x of the owner's disk" "ours / disk = $r_find" "$(goal "$r_find" "<=" 2)"
row "every file listed within 5 s of the scan's end" "$listed s" "$(goal "$listed" "<=" 5)"
row "a changed frame visible within 5 s" "$visible s" "$(goal "$visible" "<=" 5)"
row "a changed frame under 64 KiB on the wire" "$wire bytes received by the member" "$(goal "$wire" "<" 65536)"
row "at most 1 KiB per file, owner fwkd" "$owner_k KiB per 1000 files ($((owner_rss / 1024)) MiB)" "$(goal "$owner_k" "<=" 1000)"
row "at most 1 KiB per file, member fwkd" "$member_k KiB per 1000 files ($((member_rss / 1024)) MiB)" "$(goal "$member_k" "<=" 1000)"
row "  peak so far (VmHWM), owner / member" "$(per_k "$owner_hwm") / $(per_k "$member_hwm") KiB per 1000 files" ""
row "nothing written in a quiet ${quiet} s, owner fwkd" "${wrote[owner.write_bytes]} bytes (wchar ${wrote[owner.wchar]})" "$(goal "${wrote[owner.write_bytes]}" "<=" 0)"
row "nothing written in a quiet ${quiet} s, member fwkd" "${wrote[member.write_bytes]} bytes (wchar ${wrote[member.wchar]})" "$(goal "${wrote[member.write_bytes]}" "<=" 0)"
[[ "${took[ours.ls]}" == ">"* ]] && echo "our ls -lR was cut at $limit s after ${saw[ours.ls]} of ${saw[disk.ls]} lines: the ratio below is a lower bound"
echo "$r_ls"
