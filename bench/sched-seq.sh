#!/usr/bin/env bash
# A 2K DPX-sized image sequence (12746752 bytes a frame: 2048 x 1556 x 4
# bytes, as a 10-bit RGB scan writes it) played at 24 fps through the
# scheduler, frame after frame in 1 MiB reads, over a link of 1.5 times the
# sequence's data rate with 1 ms latency; with sequence readahead and with
# readahead within each file only, in the same run. The frames are one file's
# bytes under 96 names (4 s). Last line: the frames late with sequence
# readahead (goal: none).
#   scripts/bench sched-seq   (FRAMES=, FPS=, LINK_X=, LATENCY_MS=)
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_sched_seq
frames=${FRAMES:-96}
fps=${FPS:-24}
link_x=${LINK_X:-1.5}
latency=${LATENCY_MS:-1}
frame_bytes=12746752

dir=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-sched-seq.XXXXXX")
trap 'rm -rf "$dir"' EXIT
head -c "$frame_bytes" /dev/urandom >"$dir/frame.dpx"
link=$(awk -v b="$frame_bytes" -v f="$fps" -v x="$link_x" 'BEGIN { printf "%.1f", b * f * x / 1e6 }')
out=$("$bin" "$dir/frame.dpx" "$dir" "$frames" "$fps" "$link" "$latency")
echo "$out"
echo "$out" | awk '$1 == "late" { print $2 }'
