#!/usr/bin/env bash
# One 1 GiB transfer through one mesh connection on loopback (two nodes of a
# real team: coordination server, Noise framing), against the same
# transfer through an OpenSSH local port forward (ssh -L to an sshd this
# script starts on loopback with a throwaway host key), in the same run; then
# the time from Dial to the first byte of an answer on fresh connections.
# Last line: ours / ssh -L (throughput).
set -euo pipefail
# shellcheck source=lib/sshd.sh
source "$(dirname "$0")/lib/sshd.sh"
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_mesh
bytes=${BYTES:-1073741824}
dials=${DIALS:-200}
for tool in sshd ssh ssh-keygen; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "mesh bench: $tool is missing (openssh-server, openssh-client)" >&2; exit 1; }
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)

work=$(mktemp -d /tmp/fwk-bench-ssh-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ours_out=$("$bin" transfer "$bytes" 2>/dev/null)
echo "$ours_out"
ours=$(echo "$ours_out" | awk '$1 == "ours" { print $2 }')

# sshd on loopback only, with keys made for this run.
ssh_port=$(free_port)
sshd_setup "$work" "127.0.0.1:$ssh_port" <<< "AllowTcpForwarding local"
"$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)

sink_port=$(free_port)
"$bin" sink "127.0.0.1:$sink_port" >/dev/null &
pids+=($!)
fwd_port=$(free_port)
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/"$ssh_port") 2>/dev/null && break; sleep 0.1; done
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ExitOnForwardFailure=yes -i "$work/user_key" -p "$ssh_port" \
  -L "127.0.0.1:$fwd_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1" &
pids+=($!)
for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$fwd_port") 2>/dev/null && break; sleep 0.1; done

ssh_out=$("$bin" source "127.0.0.1:$fwd_port" "$bytes")
ssh_rate=$(echo "$ssh_out" | awk '$1 == "tcp" { print $2 }')
echo "ssh -L ($(ssh -V 2>&1 | cut -d, -f1), default cipher): $ssh_rate MB/s"

"$bin" latency "$dials" 2>/dev/null
echo "ours: $ours MB/s"
awk -v a="$ours" -v b="$ssh_rate" 'BEGIN { printf "%.3f\n", a / b }'
