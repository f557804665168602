#!/usr/bin/env bash
# Playback after seeks: 50 seeks to random GOPs of a 500 MB ffmpeg-made MP4,
# each followed by 32 sequential 256 KiB reads, from a source that adds 20 ms
# per piece; mean and 95th-percentile wait per read with the scheduler as
# built and with readahead switched off, in the same run. Last line: the mean
# wait without readahead over the mean wait with it.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_sched_play

# 100 s of a small test picture at a constant 40 Mbit/s with sound, one key
# frame a second: about 500 MB in GOPs of about 5 MB. Kept between runs.
params="testsrc320x240-30fps-100s-cbr40M-g30-aac"
clip=/tmp/fwk-bench-sched-play-$params.mp4
if [ ! -s "$clip" ]; then
  echo "making $clip"
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=100 \
    -f lavfi -i sine=frequency=440:duration=100 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -g 30 -sc_threshold 0 -b:v 40M -minrate 40M -maxrate 40M -bufsize 2M -x264-params nal-hrd=cbr \
    -c:a aac "$clip.tmp.mp4"
  mv "$clip.tmp.mp4" "$clip"
fi

dir=$(mktemp -d "${FWK_BENCH_DIR:-/var/tmp}/fwk-bench-sched-play.XXXXXX")
trap 'rm -rf "$dir"' EXIT
out=$("$bin" "$clip" "$dir" 50 32 20)
echo "$out"
echo "$out" | awk '$1 == "ratio" { print $2 }'
