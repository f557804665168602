#!/usr/bin/env bash
# Playback after seeks: 50 seeks to random GOPs of a 500 MB ffmpeg-made MP4,
# each followed by 32 sequential 256 KiB reads, from a source that adds 20 ms
# per piece; mean and 95th-percentile wait per read with the scheduler as
# built and with readahead switched off, in the same run. Last line: the mean
# wait without readahead over the mean wait with it.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_sched_play

# shellcheck source=lib/play_clip.sh
source "$(dirname "$0")/lib/play_clip.sh"
play_clip

dir=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-sched-play.XXXXXX")
trap 'rm -rf "$dir"' EXIT
out=$("$bin" "$clip" "$dir" 50 32 20)
echo "$out"
echo "$out" | awk '$1 == "ratio" { print $2 }'
