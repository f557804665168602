#!/usr/bin/env bash
# Noise transport encryption of full frames (65519 plaintext bytes, 65535 on
# the wire) against `openssl speed -evp chacha20-poly1305` on 64 KiB blocks.
# Both are counted in CPU time of the working thread (openssl speed's user
# time), so other load on the machine does not skew the ratio.
# Last line: ours / openssl speed.
set -euo pipefail
bin=${FWK_BUILD_DIR:?set FWK_BUILD_DIR}/bench_noise
seconds=${SECONDS_PER_RUN:-2}

ours_out=$("$bin" "$seconds")
echo "$ours_out"
ours=$(echo "$ours_out" | awk '$1 == "ours" { print $2 }')

# -bytes picks one block size; older openssl builds without it fall back to
# the standard sizes, of which 16384 is the largest.
if openssl speed -help 2>&1 | grep -q -- '-bytes'; then
  size=65536
  ssl_out=$(openssl speed -mr -seconds "$seconds" -bytes "$size" -evp chacha20-poly1305 2>/dev/null)
else
  size=16384
  ssl_out=$(openssl speed -mr -seconds "$seconds" -evp chacha20-poly1305 2>/dev/null)
fi
# "+H:16:64:...:sizes" then "+F:n:name:rate:rate..." in bytes per second.
theirs=$(echo "$ssl_out" | awk -F: -v size="$size" '
  $1 == "+H" { for (i = 2; i <= NF; i++) if ($i == size) col = i }
  $1 == "+F" { print $(col + 2) / 1e6 }')
echo "openssl speed -evp chacha20-poly1305, $size-byte blocks: $theirs MB/s ($(openssl version))"
echo "ours: $ours MB/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f\n", a / b }'
