#!/usr/bin/env bash
# framewick as a user meets it, under Xvfb with a private session bus: the
# window and its page, the tray's menu read over D-Bus, a link handed to the
# running instance, closing and reopening, Quit, and a window on an fwkd
# that already serves the home. Exit 77 (skipped) when
# Xvfb or the session bus tools are missing.
set -uo pipefail
for tool in xvfb-run dbus-run-session xdotool xwininfo import convert compare gdbus; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
if [ -z "${FWK_DESKTOP_INNER:-}" ]; then
  exec env FWK_DESKTOP_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$@"
fi

bin=${FWK_BUILD_DIR:?}
work=$(mktemp -d /tmp/fwk-desktop-XXXXXX)
export FWK_HOME=$work/home FWK_RELAY=off FWK_RELAY_MAP_URL=off
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null
  [ -n "${fwkd:-}" ] && kill -9 "$fwkd" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Polls a command for up to $1 seconds.
within() {
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
# The visible windows titled exactly "Framewick" (search matches ignoring case).
visible() {
  local found=1
  for w in $(xdotool search --onlyvisible --name '^Framewick$' 2>/dev/null); do
    [ "$(xdotool getwindowname "$w")" = "Framewick" ] && { echo "$w"; found=0; }
  done
  return $found
}
menu() {
  gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/framewick/Menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
}
menu_has() { menu | grep -qF "'label': <'$1'>"; }

# Launched by a link, as a browser or the file manager does.
"$bin/framewick" "fwk://join?code=launch" >"$work/app.log" 2>&1 &
pid=$!
within 60 visible || { cat "$work/app.log"; echo "FAIL: no window"; exit 1; }
wid=$(visible | head -1)
[ "$(xdotool getwindowname "$wid")" = "Framewick" ] || fail "title is $(xdotool getwindowname "$wid")"
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "920x640" ] || fail "window is $size, not 920x640"

# Not one flat colour.
painted() { [ "$(convert "$1" -colorspace gray -format '%[fx:standard_deviation>0.02]' info:)" = 1 ]; }
# The window says it is on its way from its first moment, while the web process starts.
first=$bin/desktop-first-second.png
# A mapped window may not have drawn its first frame yet on a busy machine.
first_painted() { timeout 10 import -window "$wid" "$first" && painted "$first"; }
within 5 first_painted || fail "the window starts blank ($first)"
# Then the page draws itself over that: another picture.
shot=$bin/desktop-window.png
drawn() {
  kill -0 "$pid" && timeout 10 import -window "$wid" "$shot" && painted "$shot" && \
    [ "$(compare -metric AE -fuzz 5% "$first" "$shot" null: 2>&1 | cut -d' ' -f1)" -gt 5000 ]
}
within 30 drawn || fail "the page never replaces the waiting window ($shot)"

# The app's connection on the session bus, which a relaunch renews.
find_owner() {
  owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner app.fwk.Framewick | sed -E "s/^\('(.*)',\)$/\1/")
}
find_owner
within 30 menu_has "Not set up" || fail "tray status: $(menu)"
for item in "Open Framewick" "Show Team Folder in Files" "Join Another Team…" "Switch to Team" "Quit Framewick"; do
  menu_has "$item" || fail "tray has no '$item'"
done
menu | grep -qF "'visible': <false>, 'label': <'Switch to Team'>" || fail "Switch to Team shows without parked teams"

FWK_HOME=$FWK_HOME "$bin/fwk" team create "Night Crew" "Ana" >"$work/create.log" 2>&1 || fail "team create: $(cat "$work/create.log")"
within 30 menu_has "Night Crew: hosted here, connecting…" || fail "tray status after create: $(menu)"

# A link reaches the running instance, and the second process leaves.
timeout 20 "$bin/framewick" "fwk://join?code=abc" >"$work/second.log" 2>&1 || fail "second instance: $(cat "$work/second.log")"
kill -0 "$pid" || fail "the first instance ended"
[ "$(visible | wc -l)" = 1 ] || fail "a second window appeared"

# Closing hides the window; launching again shows the same one.
xdotool mousemove --window "$wid" 900 22 click 1
hidden() { ! visible; }
within 10 hidden || fail "closing did not hide the window"
kill -0 "$pid" || fail "closing ended the app"
timeout 20 "$bin/framewick" >/dev/null 2>&1 || fail "activation failed"
within 10 visible || fail "activating did not show the window"
[ "$(visible | head -1)" = "$wid" ] || fail "activating made a new window"

# A leave, from the command line as well, starts the app afresh in no team.
FWK_HOME=$FWK_HOME "$bin/fwk" leave >"$work/leave.log" 2>&1 || fail "leave: $(cat "$work/leave.log")"
relaunched() { find_owner && menu_has "Not set up"; }
within 60 relaunched || fail "tray status after leave: $(menu)"
kill -0 "$pid" || fail "the app ended instead of starting afresh"
# The restart ran the launching command line again, but not its link: only
# the launch and the second instance handed one to the page.
links=$(grep -c 'a link was opened' "$work/app.log")
[ "$links" = 2 ] || fail "links handled: $links, not 2"

# Quit from the tray stops the daemon.
quit_id=$(menu | grep -oE "\(([0-9]+), \{[^}]*'label': <'Quit Framewick'>" | grep -oE '^\([0-9]+' | tr -d '(')
gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/framewick/Menu \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null || fail "no Quit item to click"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "Quit did not end the app"
[ -e "$FWK_HOME/run/fwkd.sock" ] && fail "the daemon's socket is still there"
pid=

# With fwkd serving the same home, framewick opens its window on that
# daemon instead of leaving, and quitting it leaves fwkd running.
"$bin/fwkd" >"$work/fwkd.log" 2>&1 &
fwkd=$!
within 30 env FWK_HOME="$FWK_HOME" "$bin/fwk" status || fail "fwkd did not start: $(cat "$work/fwkd.log")"
"$bin/framewick" >"$work/attached.log" 2>&1 &
pid=$!
within 60 visible || fail "no window on fwkd's daemon: $(cat "$work/attached.log")"
kill -0 "$pid" || fail "framewick left while fwkd runs: $(cat "$work/attached.log")"
find_owner
within 30 menu_has "Not set up" || fail "tray status on fwkd's daemon: $(menu)"
kill "$pid"; wait "$pid" 2>/dev/null; pid=
kill -0 "$fwkd" || fail "framewick's quitting stopped fwkd"
kill "$fwkd"; wait "$fwkd" 2>/dev/null

if [ "$failures" -gt 0 ]; then
  echo "--- framewick's log"; cat "$work/app.log"
  exit 1
fi
echo ok
