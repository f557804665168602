#!/usr/bin/env bash
# Playback after seeks in a fragmented MP4 against the same content as a
# regular MP4: the sched-play clip (100 s, 40 Mbit/s, one key frame a
# second) and two lossless remuxes of it into fragments at each key frame,
# one finished (with its trailing "mfra" index) and one as a recording still
# being written leaves it (no index: every "moof" is read). Each runs the
# sched-play measurement (50 seeks, 32 reads of 256 KiB after each, 20 ms a
# piece; readahead as built and off). Last line: the larger mean wait of the
# two fragmented files over the regular file's (goal: at most 1.2).
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_sched_play

# shellcheck source=lib/play_clip.sh
source "$(dirname "$0")/lib/play_clip.sh"
play_clip

dir=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-sched-play-frag.XXXXXX")
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -nostdin -y -i "$clip" -c copy -movflags frag_keyframe+empty_moov "$dir/finished.mp4"
ffmpeg -v error -nostdin -y -i "$clip" -c copy -movflags frag_keyframe+empty_moov+skip_trailer "$dir/recording.mp4"
mean() { awk -F'[ ,]+' '$1 == "as" && $2 == "built:" { print $5 }'; }
ratios=()
regular=
for f in "$clip" "$dir/finished.mp4" "$dir/recording.mp4"; do
  name=$(basename "$f")
  out=$("$bin" "$f" "$dir" 50 32 20)
  echo "$out" | sed "s#^#$name: #"
  m=$(echo "$out" | mean)
  if [ -z "$regular" ]; then
    regular=$m
  else
    ratios+=("$(awk -v a="$m" -v b="$regular" 'BEGIN { printf "%.2f", a / b }')")
    echo "$name: mean wait as built over the regular file's: ${ratios[-1]}"
  fi
done
printf '%s\n' "${ratios[@]}" | sort -g | tail -1
