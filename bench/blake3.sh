#!/usr/bin/env bash
# BLAKE3 over a 1 GiB file of random bytes: ours hashing it piece by piece
# (1 MiB pieces, one thread, as the piece cache does) against
# `b3sum --num-threads 1 FILE`, best of three passes each, wall time with the
# file in the page cache. Last line: ours / b3sum.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_blake3
passes=5

dir=$(mktemp -d /tmp/fwk-bench-blake3.XXXXXX)
trap 'rm -rf "$dir"' EXIT
file=$dir/data
head -c $((1 << 30)) /dev/urandom >"$file"
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache for both

ours_out=$("$bin" "$file" "$passes")
echo "$ours_out"
ours=$(echo "$ours_out" | awk '$1 == "ours" { print $2 }')

best=0
for pass in $(seq "$passes"); do
  t0=$(date +%s%N)
  b3sum --num-threads 1 "$file" >/dev/null
  t1=$(date +%s%N)
  rate=$(awk -v n="$size" -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (ns / 1e9) / 1e6 }')
  echo "b3sum pass $pass: $(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", ns / 1e9 }') s, $rate MB/s"
  [ "$rate" -gt "$best" ] && best=$rate
done

echo "ours: $ours MB/s; b3sum --num-threads 1 ($(b3sum --version)): $best MB/s"
awk -v a="$ours" -v b="$best" 'BEGIN { printf "%.3f\n", a / b }'
