# shellcheck shell=bash
# The clip the playback benchmarks seek in, sourced by them: 100 s of a small
# test picture at a constant 40 Mbit/s with sound, one key frame a second;
# about 500 MB in GOPs of about 5 MB. Kept between runs. Sets $clip.
play_clip() {
  local params="testsrc320x240-30fps-100s-cbr40M-g30-aac"
  clip=/tmp/fwk-bench-sched-play-$params.mp4
  if [ ! -s "$clip" ]; then
    echo "making $clip"
    ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=100 \
      -f lavfi -i sine=frequency=440:duration=100 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
      -g 30 -sc_threshold 0 -b:v 40M -minrate 40M -maxrate 40M -bufsize 2M -x264-params nal-hrd=cbr \
      -c:a aac "$clip.tmp.mp4"
    mv "$clip.tmp.mp4" "$clip"
  fi
}
