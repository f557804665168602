#!/usr/bin/env bash
# A 1 GiB file read sequentially in 256 KiB reads through the scheduler, from
# a source serving its pieces from the local disk with BLAKE3 hashes, into a
# fresh piece cache on the same disk; against `cat FILE > /dev/null`. Both
# read the file from the page cache; best of three passes each. Last line:
# ours / cat, throughput.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_sched_read
passes=3

# On the disk the daemon's cache lives on, not a memory file system.
dir=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-sched-read.XXXXXX")
trap 'rm -rf "$dir"' EXIT
file=$dir/clip
head -c $((1 << 30)) /dev/urandom >"$file"
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache for both

ours_out=$("$bin" "$file" "$dir" "$passes")
echo "$ours_out"
ours=$(echo "$ours_out" | awk '$1 == "ours" { print $2 }')

best=0
for pass in $(seq "$passes"); do
  t0=$(date +%s%N)
  cat "$file" >/dev/null
  t1=$(date +%s%N)
  rate=$(awk -v n="$size" -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (ns / 1e9) / 1e6 }')
  echo "cat pass $pass: $(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", ns / 1e9 }') s, $rate MB/s"
  [ "$rate" -gt "$best" ] && best=$rate
done

echo "ours: $ours MB/s; cat ($(cat --version | head -1)): $best MB/s"
awk -v a="$ours" -v b="$best" 'BEGIN { printf "%.3f\n", a / b }'
