#!/usr/bin/env bash
# The whole story of a team, and the faults it must live through, in a world
# of network namespaces: a relay, the host "studio" and two members "bob"
# and "cleo". The members reach the host only through the relay and reach
# each other directly. Everything is driven with the fwk command line.
#
#   FWK_BIN_DIR=build/release tests/e2e/e2e_test.sh
#
# Needs root. Any failed step stops the run with every daemon's log; the
# namespaces go away whatever happens. Exit status 77: skipped (not root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "e2e: SKIPPED: network namespaces need root"
  exit 77
fi

# shellcheck source=world.sh
source "$here/world.sh"

# --- helpers -----------------------------------------------------------------

STEP=""
step() {
  STEP=$1
  echo
  echo "=== $STEP  (at ${SECONDS}s)"
}
note() { echo "    $*"; }

fail() {
  echo "e2e: FAILED in \"$STEP\": $*" >&2
  for c in studio bob cleo; do
    world_running "$c" && echo "--- fwk status on $c:" >&2 && world_fwk "$c" status >&2 2>&1
  done
  world_fail "$STEP"
}

# fwk_ok NAME ARGS...: the command must succeed; its output is left in OUT.
fwk_ok() {
  local name=$1
  shift
  if ! OUT=$(world_fwk "$name" "$@" 2>&1); then
    fail "fwk $* on $name failed: $OUT"
  fi
}

# fwk_fails NAME WANT ARGS...: the command must fail saying WANT.
fwk_fails() {
  local name=$1 want=$2
  shift 2
  if OUT=$(world_fwk "$name" "$@" 2>&1); then
    fail "fwk $* on $name succeeded, wanted an error with \"$want\": $OUT"
  fi
  [[ "$OUT" == *"$want"* ]] || fail "fwk $* on $name: wanted \"$want\", got: $OUT"
  note "fwk $1 on $name: $OUT"
}

# jkey JSON KEY: a top-level value of the JSON that fwk --json prints
# (strings without their quotes).
jkey() { sed -nE "s/^  \"$2\": \"(.*)\",?\$/\1/p; s/^  \"$2\": ([^\",]*),?\$/\1/p" <<<"$1" | head -1; }
# status NAME KEY: a field of the daemon's status.
status() { jkey "$(world_fwk "$1" status --json 2>/dev/null)" "$2"; }
# entry NAME FILE KEY FWK-ARGS...: KEY of the entry named FILE in a list that
# fwk --json prints (ls, transfers).
entry() {
  local name=$1 file=$2 key=$3
  shift 3
  world_fwk "$name" "$@" --json 2>/dev/null | awk -v f="$file" -v k="$key" '
    /^  \{/ { n = ""; v = "" }
    $1 == "\"name\":" { n = $0; sub(/^ *"name": "/, "", n); sub(/",?$/, "", n) }
    $1 == "\"" k "\":" { v = $0; sub(/^ *"[^"]*": /, "", v); sub(/,$/, "", v); gsub(/"/, "", v) }
    /^  \}/ { if (n == f) { print v; exit } }'
}

phase_is() { [ "$(status "$1" phase)" = "$2" ]; }

# expect_phase NAME PHASE SECONDS
expect_phase() {
  world_wait "$3" phase_is "$1" "$2" ||
    fail "$1 never reached phase $2 in $3 s (phase $(status "$1" phase): $(status "$1" error))"
}

# No running daemon is in "error".
no_errors() {
  local c p
  for c in studio bob cleo; do
    world_running "$c" || continue
    p=$(status "$c" phase)
    [ "$p" != error ] || fail "$c is in error: $(status "$c" error)"
  done
}

# All three daemons back to work.
all_running() {
  expect_phase studio running 60
  expect_phase bob running 60
  expect_phase cleo running 60
  world_wait 30 relay_reachable || fail "the relay stopped carrying the team"
}
relay_reachable() { [ "$(status studio relayUp)" = true ]; }
host_online() { [ "$(status "$1" hostOnline)" = "$2" ]; }
team_is() { [ "$(status "$1" team)" = "$2" ]; }

# Bytes fetched from other computers since the daemon started.
fetched_bytes() { status "$1" bytesFetched; }

READS=0
# verify READER PATH ORIGINAL: copies a file of READER's team folder and
# compares it with the owner's file byte for byte.
verify() {
  local reader=$1 path=$2 orig=$3 dest
  READS=$((READS + 1))
  dest="$WORLD_DIR/reads/$reader-$READS"
  mkdir -p "$WORLD_DIR/reads"
  fwk_ok "$reader" get "$path" "$dest"
  cmp -s "$dest" "$orig" || fail "$reader read \"$path\" and got other bytes than $orig ($(stat -c %s "$dest") of $(stat -c %s "$orig"))"
  rm -f "$dest"
}

# get_bg READER PATH: starts a copy in the background; get_done checks it.
get_bg() {
  local reader=$1 path=$2 tag=$3
  mkdir -p "$WORLD_DIR/reads"
  world_fwk "$reader" get "$path" "$WORLD_DIR/reads/$tag" >"$WORLD_DIR/reads/$tag.out" 2>&1 &
  echo $! >"$WORLD_DIR/reads/$tag.pid"
}
# get_done TAG ORIGINAL [SECONDS]: waits for the copy (default 120 s); it
# must have succeeded and match.
get_done() {
  _get_wait "$1" "${3:-120}" || fail "the copy $1 failed: $(cat "$WORLD_DIR/reads/$1.out")"
  cmp -s "$WORLD_DIR/reads/$1" "$2" || fail "the copy $1 differs from $2"
  rm -f "$WORLD_DIR/reads/$1"
}

# get_done_or_offline TAG READER PATH ORIGINAL: like get_done, except that a
# copy cut short with the owner-offline error is allowed: the daemon reports
# an outage to the reader rather than retrying, so the reader copies again
# (as an application would) once the way is back, within 90 s.
get_done_or_offline() {
  local tag=$1 reader=$2 path=$3 orig=$4
  if _get_wait "$tag" 240; then
    cmp -s "$WORLD_DIR/reads/$tag" "$orig" || fail "the copy $tag differs from $orig"
    rm -f "$WORLD_DIR/reads/$tag"
    return 0
  fi
  local said
  said=$(cat "$WORLD_DIR/reads/$tag.out")
  [[ "$said" == *"the owner's computer is offline"* ]] || fail "the copy $tag failed: $said"
  note "the copy $tag was cut short: $said"
  verify_again "$reader" "$path" "$orig" 90
}

# verify_again READER PATH ORIGINAL SECONDS: copies until a copy succeeds,
# as long as the only failure is the owner-offline error; then compares.
verify_again() {
  local reader=$1 path=$2 orig=$3 until=$((SECONDS + $4)) dest
  READS=$((READS + 1))
  dest="$WORLD_DIR/reads/$reader-$READS"
  while ! OUT=$(world_fwk "$reader" get "$path" "$dest" 2>&1); do
    [[ "$OUT" == *"the owner's computer is offline"* ]] || fail "$reader could not read \"$path\": $OUT"
    [ "$SECONDS" -lt "$until" ] || fail "$reader could not read \"$path\" in $4 s: $OUT"
    sleep 1
  done
  cmp -s "$dest" "$orig" || fail "$reader read \"$path\" and got other bytes than $orig"
  rm -f "$dest"
}

_get_wait() {
  local tag=$1 limit=$2 pid until
  pid=$(cat "$WORLD_DIR/reads/$tag.pid")
  until=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || fail "the copy $tag still runs after $limit s: $(cat "$WORLD_DIR/reads/$tag.out")"
    sleep 0.2
  done
  wait "$pid"
}

# Bytes that have crossed a namespace's end of a link, both ways.
link_bytes() {
  local rx tx
  read -r rx tx < <(world_exec "$1" cat "/sys/class/net/$2/statistics/rx_bytes" "/sys/class/net/$2/statistics/tx_bytes" | paste -sd' ')
  echo $((rx + tx))
}

# ls_has READER PATH NAME: the folder lists NAME.
ls_has() { world_fwk "$1" ls --json "$2" 2>/dev/null | grep -qF "\"name\": \"$3\""; }
ls_lacks() { ! world_fwk "$1" ls --json "$2" 2>/dev/null | grep -qF "\"name\": \"$3\""; }
# The item's "online" as ls --json prints it for the files of a folder.
ls_online() { world_fwk "$1" ls --json "$2" 2>/dev/null | grep -q "\"online\": $3"; }

# --- the footage ---------------------------------------------------------------

make_footage() {
  F="$WORLD_DIR/footage"
  mkdir -p "$F/studio/Rushes/Day 1" "$F/studio/Extra" "$F/bob/Bob Selects" "$F/cleo/Cleo Sound" "$F/cleo/Private Cut"
  rnd() { head -c "$1" /dev/urandom >"$2"; }
  : >"$F/studio/Rushes/empty.bin"
  rnd 1 "$F/studio/Rushes/one.bin"
  rnd $((1 << 20)) "$F/studio/Rushes/piece.bin"
  rnd $((2 * (1 << 20) + 17)) "$F/studio/Rushes/Day 1/A001 take 2.mov"
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 -c:v mpeg4 -q:v 4 -g 25 \
    "$F/studio/Rushes/clip.mp4" || fail "ffmpeg could not make a clip"
  # Most steps and every fault read files of their own, so that nothing
  # comes from the cache unless the step means it to.
  rnd $((48 << 20)) "$F/studio/Rushes/big.bin"
  rnd $((16 << 20)) "$F/studio/Rushes/loss.bin"
  rnd $((24 << 20)) "$F/studio/Rushes/full.bin"
  rnd $((4 << 20)) "$F/studio/Rushes/after.bin"
  rnd $((2 << 20)) "$F/studio/Rushes/back.bin"
  rnd 100 "$F/studio/Extra/extra.bin"
  rnd $((3 * (1 << 20) + 5)) "$F/bob/Bob Selects/take.bin"
  rnd $((2 << 20)) "$F/bob/Bob Selects/b-roll.bin"
  rnd $((5 << 20)) "$F/bob/Bob Selects/keep.bin"
  echo "selects for the trailer" >"$F/bob/Bob Selects/notes.txt"
  rnd $((48 << 20)) "$F/bob/Bob Selects/big.bin"
  rnd $((24 << 20)) "$F/bob/Bob Selects/loss.bin"
  rnd $((1536 << 10)) "$F/cleo/Cleo Sound/mix.wav"
  rnd $((2 << 20)) "$F/cleo/Cleo Sound/stems.wav"
  rnd 4097 "$F/cleo/Private Cut/cut.bin"
}

# The files every other member reads in the story, by owner.
STUDIO_FILES=("empty.bin" "one.bin" "piece.bin" "Day 1/A001 take 2.mov" "clip.mp4")
BOB_FILES=("take.bin" "notes.txt")
CLEO_FILES=("mix.wav")

declare -A WHO=([studio]="Ana Lead" [bob]="Bob" [cleo]="Cleo")
declare -A SHARE=([studio]="Rushes" [bob]="Bob Selects" [cleo]="Cleo Sound")

files_of() {
  case $1 in
    studio) printf '%s\n' "${STUDIO_FILES[@]}" ;;
    bob) printf '%s\n' "${BOB_FILES[@]}" ;;
    cleo) printf '%s\n' "${CLEO_FILES[@]}" ;;
  esac
}
# The team folder path of an owner's file, as another member sees it.
theirs() { echo "Shared with me/${WHO[$1]}/${SHARE[$1]}/$2"; }
orig() { echo "$F/$1/${SHARE[$1]}/$2"; }

# ===========================================================================

world_init

step "world: relay, host and two members, linked"
world_ns relay
world_ns studio
world_ns bob
world_ns cleo
world_link relay studio
world_link relay bob
world_link relay cleo
world_link bob cleo
# The members have no way to the host but the relay; to each other, a direct one.
for m in bob cleo; do
  if world_exec "$m" ip route get "$ADDR_studio_relay" >/dev/null 2>&1; then fail "$m has a route to the host"; fi
done
world_exec bob ip route get "$ADDR_cleo_bob" >/dev/null || fail "bob has no route to cleo"
world_exec bob ip route get "$ADDR_relay_bob" >/dev/null || fail "bob has no route to the relay"
make_footage
world_relay relay
world_fwkd studio studio
world_fwkd bob bob
world_fwkd cleo cleo
for c in studio bob cleo; do
  fwk_ok "$c" status --json
  [ "$(jkey "$OUT" role)" = "" ] && [ "$(jkey "$OUT" phase)" = setup ] || fail "$c starts in a team: $OUT"
done

step "create a team on the host"
fwk_ok studio team create "Night Crew" "Ana Lead" --json
[ "$(jkey "$OUT" phase)" = running ] && [ "$(jkey "$OUT" role)" = host ] || fail "create: $OUT"
world_wait 45 relay_reachable || fail "the relay never carried the team"
fwk_fails studio "already in a team" team create "Other" "Ana Lead"

step "invite by code and join both members through the relay"
fwk_fails bob "invite code" join "fwc_v2_notacode"
fwk_ok studio invite "Bob" --json
BOB_CODE=$(jkey "$OUT" code)
BOB_SLUG=$(jkey "$OUT" member)
fwk_ok studio invite "Cleo" --json
CLEO_CODE=$(jkey "$OUT" code)
CLEO_SLUG=$(jkey "$OUT" member)
[ -n "$BOB_CODE" ] && [ -n "$CLEO_CODE" ] || fail "invite printed no code"
fwk_ok bob join "$BOB_CODE" --json
[ "$(jkey "$OUT" role)" = member ] && [ "$(jkey "$OUT" team)" = "Night Crew" ] || fail "bob's join: $OUT"
# A code is good for one computer.
fwk_fails cleo "this invite has already been used" join "$BOB_CODE"
fwk_ok cleo join "$CLEO_CODE"
expect_phase bob running 30
expect_phase cleo running 30

step "everyone sees the same team"
for c in studio bob cleo; do
  fwk_ok "$c" members
  for who in "$BOB_SLUG" "$CLEO_SLUG"; do
    grep -q "^$who " <<<"$OUT" || fail "$c's members lack $who: $OUT"
  done
  [ "$(wc -l <<<"$OUT")" -eq 3 ] || fail "$c's members: $OUT"
done
fwk_ok studio devices
for c in studio bob cleo; do
  grep -qE "^$c .* online$" <<<"$OUT" || fail "devices lack $c online: $OUT"
done
fwk_fails bob "only the host computer can list devices" devices
world_wait 30 host_online bob true || fail "bob never saw the host online"

step "share folders from the host and both members"
fwk_ok studio share "$F/studio/Rushes"
fwk_ok bob share "$F/bob/Bob Selects"
fwk_ok cleo share "$F/cleo/Cleo Sound"
fwk_ok cleo share "$F/cleo/Private Cut" --with "$BOB_SLUG"
fwk_ok cleo shares
grep -q "Private Cut" <<<"$OUT" && grep -q "Cleo Sound" <<<"$OUT" || fail "cleo's shares: $OUT"
fwk_fails bob "No such file or directory" share "$WORLD_DIR/no-such-folder"

step "the team folder everywhere"
for r in studio bob cleo; do
  for o in studio bob cleo; do
    [ "$r" = "$o" ] && continue
    world_wait 60 ls_has "$r" "Shared with me/${WHO[$o]}" "${SHARE[$o]}" ||
      fail "$r never saw ${WHO[$o]}'s ${SHARE[$o]}: $(world_fwk "$r" ls "Shared with me" 2>&1)"
  done
  world_wait 10 ls_has "$r" "My shares" "${SHARE[$r]}" || fail "$r's own share is not under My shares"
done
world_wait 30 ls_has bob "Shared with me/Cleo" "Private Cut" || fail "bob never saw the share made for him"
ls_lacks studio "Shared with me/Cleo" "Private Cut" || fail "the host sees a share not made for it"
fwk_ok bob ls "Shared with me/Ana Lead/Rushes"
note "$(tr '\n' '|' <<<"$OUT")"
for n in empty.bin one.bin piece.bin "Day 1" clip.mp4 big.bin; do
  grep -qF "$n" <<<"$OUT" || fail "bob's listing of Rushes lacks $n: $OUT"
done
ls_has cleo "Shared with me/Ana Lead/Rushes/Day 1" "A001 take 2.mov" || fail "subfolders are not listed"

step "read and verify files across every pair"
for r in studio bob cleo; do
  for o in studio bob cleo; do
    [ "$r" = "$o" ] && continue
    while IFS= read -r f; do
      verify "$r" "$(theirs "$o" "$f")" "$(orig "$o" "$f")"
    done < <(files_of "$o")
  done
  verify "$r" "My shares/${SHARE[$r]}/$(files_of "$r" | head -1)" "$(orig "$r" "$(files_of "$r" | head -1)")"
done
verify bob "Shared with me/Cleo/Private Cut/cut.bin" "$F/cleo/Private Cut/cut.bin"
world_fwk cleo cat "$(theirs studio piece.bin)" | cmp -s - "$(orig studio piece.bin)" || fail "cat gave other bytes"
fwk_fails studio "no \"Private Cut\"" get "Shared with me/Cleo/Private Cut/cut.bin" "$WORLD_DIR/x"
fwk_fails bob "folder" get "Shared with me/Ana Lead/Rushes/Day 1" "$WORLD_DIR/x"
# Member to member goes straight across their own link, not through the relay.
before=$(link_bytes relay "$LINK_relay_cleo")
verify cleo "Shared with me/Bob/Bob Selects/b-roll.bin" "$F/bob/Bob Selects/b-roll.bin"
through_relay=$(($(link_bytes relay "$LINK_relay_cleo") - before))
[ "$through_relay" -lt $((1 << 20)) ] || fail "a member-to-member read crossed the relay ($through_relay bytes)"
no_errors

step "pin"
# A file cleo has never read: the pin alone must bring all of it.
fwk_ok cleo pin "Shared with me/Bob/Bob Selects/keep.bin"
pinned_whole() {
  [ "$(entry cleo keep.bin pinned transfers)" = true ] &&
    [ "$(entry cleo keep.bin cached transfers)" -eq "$(stat -c %s "$F/bob/Bob Selects/keep.bin")" ]
}
world_wait 60 pinned_whole || fail "the pin never filled: $(world_fwk cleo transfers 2>&1)"
[ "$(entry cleo keep.bin pinned ls "Shared with me/Bob/Bob Selects")" = true ] || fail "ls shows no pin"
fwk_ok cleo pin "Shared with me/Bob/Bob Selects/b-roll.bin"
[ "$(entry cleo b-roll.bin pinned transfers)" = true ] || fail "the second pin did not take"
fwk_ok cleo unpin "Shared with me/Bob/Bob Selects/b-roll.bin"
[ "$(entry cleo b-roll.bin pinned ls "Shared with me/Bob/Bob Selects")" != true ] || fail "unpin left the pin"
# Unpinning frees the local copy: the file leaves the transfers list.
[ -z "$(entry cleo b-roll.bin cached transfers)" ] || fail "unpin kept the file's pieces"
[ "$(entry cleo keep.bin pinned transfers)" = true ] || fail "unpinning one file unpinned another"

step "a member goes offline and comes back"
world_stop bob
world_wait 20 ls_online cleo "Shared with me/Bob/Bob Selects" false || fail "cleo never saw bob go offline"
world_wait 20 ls_online studio "Shared with me/Bob/Bob Selects" false || fail "the host never saw bob go offline"
verify cleo "Shared with me/Bob/Bob Selects/keep.bin" "$F/bob/Bob Selects/keep.bin"
fwk_fails cleo "offline" get "Shared with me/Bob/Bob Selects/big.bin" "$WORLD_DIR/x"
expect_phase studio running 5
expect_phase cleo running 5
world_start bob
expect_phase bob running 60
world_wait 30 ls_online cleo "Shared with me/Bob/Bob Selects" true || fail "cleo never saw bob come back"
verify studio "Shared with me/Bob/Bob Selects/b-roll.bin" "$F/bob/Bob Selects/b-roll.bin"
no_errors

step "the host goes offline and comes back"
world_stop studio
expect_phase bob host-offline 60
expect_phase cleo host-offline 60
host_online bob false || fail "bob's status does not show the host offline"
fwk_ok bob members
[ "$(wc -l <<<"$OUT")" -eq 3 ] || fail "bob lost the member list while the host is away: $OUT"
# Members still reach each other.
verify bob "Shared with me/Cleo/Cleo Sound/stems.wav" "$F/cleo/Cleo Sound/stems.wav"
fwk_fails bob "offline" get "$(theirs studio big.bin)" "$WORLD_DIR/x"
world_start studio
expect_phase studio running 60
expect_phase bob running 60
expect_phase cleo running 60
verify bob "$(theirs studio back.bin)" "$(orig studio back.bin)"
no_errors

source "$here/faults.sh"

step "remove a member"
fwk_fails bob "only the team's host computer can remove people" remove "$CLEO_SLUG"
fwk_fails studio "isn't on this team" remove "nobody-here"
fwk_ok studio remove "$CLEO_SLUG"
for c in studio bob; do
  fwk_ok "$c" members
  [ "$(wc -l <<<"$OUT")" -eq 2 ] || fail "$c still lists cleo: $OUT"
done
world_wait 30 ls_lacks bob "Shared with me" "Cleo" || fail "cleo's shares stay in bob's team folder"
fwk_ok cleo status
note "cleo after removal: $(tr '\n' '|' <<<"$OUT")"
fwk_ok cleo leave
# fwkd starts afresh by itself, in no team.
expect_phase cleo setup 30
world_running cleo || fail "cleo's fwkd ended instead of starting afresh"
[ "$(status cleo role)" = "" ] || fail "cleo is still in a team after leaving"
no_errors

step "park one team and switch to another, and back"
fwk_ok cleo team create "Day Crew" "Cleo"
cleo_relay() { [ "$(status cleo relayUp)" = true ]; }
world_wait 45 cleo_relay || fail "the relay never carried cleo's new team"
fwk_ok cleo invite "Bob" --json
DAY_CODE=$(jkey "$OUT" code)
fwk_ok bob switch "$DAY_CODE"
# fwkd carries the switch out itself; the old team answers until it does.
world_wait 60 team_is bob "Day Crew" || fail "bob did not switch: $(world_fwk bob status 2>&1)"
expect_phase bob running 60
fwk_ok bob parked
grep -q "Night Crew" <<<"$OUT" || fail "Night Crew is not parked: $OUT"
PARKED_ID=$(awk '/Night Crew/ { print $1 }' <<<"$OUT")
ls_lacks bob "Shared with me" "Ana Lead" || fail "bob still sees Night Crew's shares"
fwk_ok cleo members
grep -q "^$BOB_SLUG " <<<"$OUT" || fail "cleo's new team lacks bob: $OUT"
fwk_ok bob switch --parked "$PARKED_ID"
world_wait 60 team_is bob "Night Crew" || fail "bob did not come back to Night Crew"
expect_phase bob running 60
# The cache came back with the team: what bob had read reads without a fetch.
base=$(fetched_bytes bob)
verify bob "$(theirs studio big.bin)" "$(orig studio big.bin)"
[ "$(fetched_bytes bob)" -eq "$base" ] || fail "bob's cache did not come back with the team"
# And the team works again: a file bob never read comes from the host.
verify bob "$(theirs studio full.bin)" "$(orig studio full.bin)"
no_errors

step "leave"
fwk_ok bob leave
expect_phase bob setup 30
world_running bob || fail "bob's fwkd ended instead of starting afresh"
[ "$(status bob role)" = "" ] || fail "bob is still in a team after leaving"
[ ! -e "$(world_home bob)/fwkd/cache" ] || [ -z "$(ls -A "$(world_home bob)/fwkd/cache")" ] ||
  fail "bob's cache stayed after leaving"
fwk_ok studio remove "$BOB_SLUG"
fwk_ok studio members
[ "$(wc -l <<<"$OUT")" -eq 1 ] || fail "the host still lists others: $OUT"
no_errors

echo
echo "e2e: PASSED in ${SECONDS}s ($READS reads verified byte for byte)"
