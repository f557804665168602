#!/usr/bin/env bash
# One owner serving a 1 GiB file to one member over the peer protocol (the
# owner's peer server, the member's peer client with the fetch scheduler's 8
# workers and its piece cache), both computers on the team overlay on
# loopback; against scp of the same file over OpenSSH on loopback (an sshd
# this script starts with throwaway keys), in the same run, once with both
# copies on disk and once on tmpfs; then the time to the first byte of cold
# reads.
#   scripts/bench peer [--net overlay|loopback]   (BYTES=, COLD= to change sizes)
# Last line: ours / scp (throughput, copies on tmpfs).
set -euo pipefail
# shellcheck source=lib/sshd.sh
source "$(dirname "$0")/lib/sshd.sh"
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_peer
bytes=${BYTES:-1073741824}
cold=${COLD:-20}
net=overlay
while [ $# -gt 0 ]; do
  case "$1" in
    --net) net=$2; shift 2 ;;
    *) echo "peer bench: unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in sshd ssh scp ssh-keygen; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "peer bench: $tool is missing (openssh-server, openssh-client)" >&2; exit 1; }
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)

work=$(mktemp -d "${TMPDIR:-/tmp}/fwk-bench-peer-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/share"
file=$work/share/footage.mov
"$bin" mkfile "$file" "$bytes"

# sshd on loopback only, with keys made for this run.
ssh_port=$(free_port)
sshd_setup "$work" "127.0.0.1:$ssh_port" <<< "Subsystem sftp internal-sftp"
"$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/"$ssh_port") 2>/dev/null && break; sleep 0.1; done

# Ours, then scp, with the member's copy (piece cache, scp's target) in $1.
# Prints "<ours MB/s> <scp MB/s>" on the last line.
run() {
  local dest=$1 label=$2 extra=${3:-}
  local place
  place=$(mktemp -d "$dest/fwk-bench-peer-XXXXXX")
  sync
  local out
  out=$(TMPDIR=$place "$bin" fetch "$file" --net "$net" $extra 2>/dev/null)
  echo "$out" | sed "s/^/$label: /" >&2
  local ours
  ours=$(echo "$out" | awk '$1 == "ours:" { print $2 }')
  sync
  local start end
  start=$(date +%s.%N)
  scp -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -i "$work/user_key" -P "$ssh_port" "$file" "$(id -un)@127.0.0.1:$place/scp-copy"
  end=$(date +%s.%N)
  cmp -s "$file" "$place/scp-copy" || { echo "peer bench: scp's copy differs" >&2; exit 1; }
  rm -rf "$place"
  local scp_rate
  scp_rate=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
  echo "$label: scp ($(ssh -V 2>&1 | cut -d, -f1), default cipher): $scp_rate MB/s" >&2
  echo "$ours $scp_rate"
}

# On disk the piece cache syncs its data every 32 pieces (crash safety)
# while scp leaves its copy to the page cache; on tmpfs neither pays for the
# disk, so that run compares the transfers themselves.
read -r disk_ours disk_scp < <(run "${TMPDIR:-/tmp}" "copies on disk" "--cold 0" | tail -1)
echo "copies on disk: ours / scp = $(awk -v a="$disk_ours" -v b="$disk_scp" 'BEGIN { printf "%.3f", a / b }')"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  read -r ours scp_rate < <(run /dev/shm "copies on tmpfs" "--cold $cold" | tail -1)
else
  echo "peer bench: no writable /dev/shm; the ratio below is the on-disk one" >&2
  ours=$disk_ours scp_rate=$disk_scp
fi
echo "ours: $ours MB/s, scp: $scp_rate MB/s (copies on tmpfs)"
awk -v a="$ours" -v b="$scp_rate" 'BEGIN { printf "%.3f\n", a / b }'
