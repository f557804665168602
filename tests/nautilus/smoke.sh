#!/usr/bin/env bash
# Real Files loads the extension: Files under Xvfb with a session bus of its
# own, the module placed in Files's extension folder through a bind mount in
# a private mount namespace (nothing outside the test sees it). It must be
# mapped into the process with no warning of its own or of the type system in
# the log. The submenu of a right-clicked folder is captured for a person to
# look at.
#   smoke.sh MODULE OUTDIR    (exit 77: skipped)
set -euo pipefail
module=$1
out=$2
for tool in nautilus xvfb-run dbus-run-session unshare xdotool import pkg-config; do
  command -v "$tool" >/dev/null || { echo "smoke: $tool is not installed; skipped"; exit 77; }
done
extdir=$(pkg-config --variable=extensiondir libnautilus-extension-4)
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "smoke: placing the module privately needs a mount namespace (root); skipped"
  exit 77
fi
work=$(mktemp -d /tmp/fwk-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ext" "$work/home/Footage/Day 1" "$out"
cp "$module" "$work/ext/"

cat >"$work/session.sh" <<'INNER'
#!/usr/bin/env bash
# Inside the bus and the display: start Files, wait for its window, look.
work=$1 out=$2
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache GSK_RENDERER=cairo
nautilus --new-window "$HOME/Footage" >"$out/nautilus.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  xdotool search --onlyvisible --class nautilus >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 2  # let the view lay out its icons
if grep -q libfwk-nautilus "/proc/$pid/maps"; then echo yes >"$out/loaded"; else echo no >"$out/loaded"; fi
import -window root "$out/files-window.png"
xdotool mousemove 336 125 click 3
sleep 1
xdotool mousemove 390 443 click 1  # the "Framewick" entry
sleep 1
import -window root "$out/files-menu.png"
kill "$pid"
wait "$pid" || true
INNER
chmod +x "$work/session.sh"

timeout 120 unshare --mount --propagation private bash -c \
  'mount --bind "$1" "$2" && exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$3" "$4" "$5"' \
  smoke "$work/ext" "$extdir" "$work/session.sh" "$work" "$out" >"$out/session.log" 2>&1 || true

if [ "$(cat "$out/loaded" 2>/dev/null)" != yes ]; then
  echo "smoke: Files did not load the module"; cat "$out/nautilus.log"; exit 1
fi
if grep -E "Framewick-(WARNING|CRITICAL)|GLib-GObject-(WARNING|CRITICAL)|libfwk-nautilus" "$out/nautilus.log"; then
  echo "smoke: warnings while loading the module (above)"; exit 1
fi
echo "smoke: Files loaded the module without warnings; screenshots in $out"
