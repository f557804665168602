#!/usr/bin/env bash
# Rescanning a share of 100,000 files in 1,000 folders: Scan against
# `find DIR -type f -printf '%s %T@ %i\n' | sort`, the same metadata listed
# in path order. Best of three passes each, wall time with the tree in the
# cache; CPU time (user + system, all processes) is printed too, since a busy
# machine moves wall time more. Then the index's resident bytes per file
# and a rescan of the unchanged share through it. Last line: ours / find,
# wall time.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_scan
passes=3
folders=${SCAN_FOLDERS:-1000}
per_folder=${SCAN_FILES_PER_FOLDER:-100}

dir=$(mktemp -d /tmp/fwk-bench-scan.XXXXXX)
trap 'rm -rf "$dir"' EXIT
echo "making $((folders * per_folder)) files in $folders folders under $dir"
names=$(seq -f 'A%03g_C001.mov' 0 $((per_folder - 1)) | tr '\n' ' ')
seq -f 'Day %04g' 1 "$folders" | while read -r d; do
  mkdir -p "$dir/$d"
  # shellcheck disable=SC2086 # one argument per name
  (cd "$dir/$d" && touch $names)
done
find "$dir" >/dev/null  # into the cache for both

cpu() { awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat; }  # ticks of this shell's finished children
tick=$(getconf CLK_TCK)

c0=$(cpu)
ours_out=$("$bin" "$dir" "$passes")
c1=$(cpu)
echo "$ours_out"
ours=$(echo "$ours_out" | awk '$1 == "ours" { print $2 }')
ours_cpu=$(awk -v t=$((c1 - c0)) -v n="$passes" -v hz="$tick" 'BEGIN { printf "%.3f", t / n / hz }')

best=
c0=$(cpu)
for pass in $(seq "$passes"); do
  t0=$(date +%s%N)
  lines=$(find "$dir" -type f -printf '%s %T@ %i\n' | sort | wc -l)
  t1=$(date +%s%N)
  t=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.4f", ns / 1e9 }')
  echo "find | sort pass $pass: $lines files, $t s"
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
done
c1=$(cpu)
find_cpu=$(awk -v t=$((c1 - c0)) -v n="$passes" -v hz="$tick" 'BEGIN { printf "%.3f", t / n / hz }')

echo "cpu per pass: ours $ours_cpu s, find | sort $find_cpu s"
"$bin" --index "$dir" "$passes"
echo "ours: $ours s; find -printf | sort ($(find --version | head -1), LC_ALL=${LC_ALL:-unset}): $best s"
awk -v a="$ours" -v b="$best" 'BEGIN { printf "%.3f\n", a / b }'
