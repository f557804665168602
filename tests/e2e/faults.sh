# Faults, each played in the story's world with the whole team up (sourced
# by e2e_test.sh, whose helpers it uses). Each one ends with every file read
# in it compared byte for byte and no daemon in "error".

# Waits until NAME has fetched MIN more bytes than BASE.
fetched_past() { [ "$(fetched_bytes "$1")" -ge $(($2 + $3)) ]; }

step "fault: the relay restarts while members read from the host"
# The host's side of the relay slowed, so that the reads are still under way.
world_link_rate relay studio 40mbit
base_bob=$(fetched_bytes bob)
base_cleo=$(fetched_bytes cleo)
get_bg bob "$(theirs studio big.bin)" relay-bob
get_bg cleo "$(theirs studio big.bin)" relay-cleo
world_wait 60 fetched_past bob "$base_bob" $((4 << 20)) || fail "bob's read never got going"
world_wait 60 fetched_past cleo "$base_cleo" $((4 << 20)) || fail "cleo's read never got going"
world_stop relay
sleep 2
world_start relay
get_done_or_offline relay-bob bob "$(theirs studio big.bin)" "$(orig studio big.bin)"
get_done_or_offline relay-cleo cleo "$(theirs studio big.bin)" "$(orig studio big.bin)"
world_link_rate relay studio off
all_running
no_errors

step "fault: a member is killed during a read and restarted"
world_link_rate bob cleo 24mbit
base=$(fetched_bytes cleo)
get_bg cleo "$(theirs bob big.bin)" kill-cleo
# Past the first 32-piece batch, which the cache records on disk: a crash may
# cost the pieces since the last batch, never the ones before.
world_wait 60 fetched_past cleo "$base" $((36 << 20)) || fail "cleo's read never got going"
before_kill=$(($(fetched_bytes cleo) - base))
world_stop cleo KILL
pid=$(cat "$WORLD_DIR/reads/kill-cleo.pid")
if wait "$pid"; then fail "the copy went on although its daemon was killed"; fi
note "the interrupted copy said: $(tail -1 "$WORLD_DIR/reads/kill-cleo.out")"
world_link_rate bob cleo off
world_start cleo
expect_phase cleo running 60
# What was cached before the kill is still there: a file cached whole in the
# fault before reads again without fetching a byte...
base=$(fetched_bytes cleo)
verify cleo "$(theirs studio big.bin)" "$(orig studio big.bin)"
[ "$(fetched_bytes cleo)" -eq "$base" ] || fail "a file cached before the kill was fetched again"
# ...and the interrupted file resumes from its last recorded batch.
verify cleo "$(theirs bob big.bin)" "$(orig bob big.bin)"
refetched=$(($(fetched_bytes cleo) - base))
note "$before_kill bytes fetched before the kill, $refetched after the restart, of $((48 << 20))"
[ "$refetched" -le $(((48 << 20) - before_kill + (32 << 20))) ] ||
  fail "the read started over instead of resuming ($refetched bytes fetched again)"
all_running
no_errors

step "fault: links drop a quarter of their packets for 10 s"
# On the direct way between the members and on a member's way to the relay;
# the copies start inside the bad spell and end after it.
world_link_loss bob cleo 25
world_link_loss relay bob 25
get_bg cleo "$(theirs bob loss.bin)" loss-cleo
get_bg bob "$(theirs studio loss.bin)" loss-bob
sleep 10
for tag in loss-cleo loss-bob; do
  if kill -0 "$(cat "$WORLD_DIR/reads/$tag.pid")" 2>/dev/null; then
    note "$tag still copying when the loss ends"
  else
    note "$tag done within the loss"
  fi
done
world_link_loss bob cleo 0
world_link_loss relay bob 0
get_done loss-cleo "$(orig bob loss.bin)" 240
get_done loss-bob "$(orig studio loss.bin)" 240
all_running
no_errors

step "fault: the reader's cache folder is full"
cache="$(world_home cleo)/fwkd/cache"
world_stop cleo
# Room for the pinned file, which is fetched again into the empty folder, and
# a little more; not for the 24 MiB file.
world_tmpfs "$cache" 16m
world_start cleo
expect_phase cleo running 60
verify cleo "$(theirs studio piece.bin)" "$(orig studio piece.bin)"
fwk_fails cleo "space" get "$(theirs studio full.bin)" "$WORLD_DIR/reads/full"
[ ! -e "$WORLD_DIR/reads/full" ] || fail "a failed copy left a file behind"
no_errors
# What made it into the cache before it filled still reads true.
verify cleo "$(theirs studio piece.bin)" "$(orig studio piece.bin)"
world_tmpfs_resize "$cache" 128m
verify cleo "$(theirs studio full.bin)" "$(orig studio full.bin)"
# After a restart (the bitmaps read back from disk), read again with every
# link of the reader cut: the bytes can only come from the cache, and must
# still be the owner's.
world_stop cleo
world_start cleo
expect_phase cleo running 60
world_link_state relay cleo down
world_link_state bob cleo down
verify cleo "$(theirs studio full.bin)" "$(orig studio full.bin)"
verify cleo "$(theirs studio piece.bin)" "$(orig studio piece.bin)"
verify cleo "$(theirs bob keep.bin)" "$(orig bob keep.bin)"
world_link_state relay cleo up
world_link_state bob cleo up
world_stop cleo
world_untmpfs "$cache"
world_start cleo
all_running
no_errors

step "fault: the host is killed while it writes host.json"
churned() { [ "$(wc -l <"$WORLD_DIR/churn")" -ge "$1" ]; }
# Each change of a share publishes it, and every publication rewrites
# host.json; the host is killed in the middle of a run of them.
fwk_ok studio share "$F/studio/Extra"
for round in 1 2 3; do
  : >"$WORLD_DIR/churn"
  (
    for i in $(seq 1 40); do
      world_fwk studio share "$F/studio/Extra" --with "$BOB_SLUG" >/dev/null 2>&1 || exit 0
      echo >>"$WORLD_DIR/churn"
      world_fwk studio share "$F/studio/Extra" >/dev/null 2>&1 || exit 0
      echo >>"$WORLD_DIR/churn"
    done
  ) &
  churn=$!
  world_wait 20 churned 2 || fail "the host took no share changes"
  sleep "0.$((RANDOM % 5))"
  world_stop studio KILL
  wait "$churn" || true
  note "killed after $(wc -l <"$WORLD_DIR/churn") changes"
  [ "$(wc -l <"$WORLD_DIR/churn")" -lt 80 ] || fail "the changes were over before the kill"
  world_start studio
  expect_phase studio running 60
  fwk_ok studio members
  for who in "$BOB_SLUG" "$CLEO_SLUG"; do
    grep -q "^$who " <<<"$OUT" || fail "after kill $round the host lost $who: $OUT"
  done
done
all_running
world_wait 60 ls_has bob "Shared with me/Ana Lead" "Rushes" || fail "the host's share left bob's team folder"
verify bob "$(theirs studio after.bin)" "$(orig studio after.bin)"
verify cleo "$(theirs studio after.bin)" "$(orig studio after.bin)"
no_errors
