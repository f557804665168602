#!/usr/bin/env bash
# What an install gives a user, from the build's own programs:
#   install_test.sh BUILD_DIR VERSION
# every program's --version (the project's) and --help; cmake --install's
# files, checked by the desktop's and systemd's own validators where they are
# installed; and the bash completion against a running daemon (commands,
# member slugs, share IDs), zsh's and fish's read by their shells if present.
set -uo pipefail
bin=${1:?build dir}
version=${2:?version}
work=$(mktemp -d /tmp/fwk-install-XXXXXX)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Versions and help, without a display (framewick answers before GTK starts).
for program in fwk fwkd fwk-relayd framewick; do
  [ -x "$bin/$program" ] || { fail "$program was not built"; continue; }
  got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" --version 2>&1)
  [ "$got" = "$program $version" ] || fail "$program --version: '$got', want '$program $version'"
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" --help 2>&1) || fail "$program --help failed: $help"
  [[ $help == "Usage: $program "* ]] || fail "$program --help does not start with its usage: ${help%%$'\n'*}"
done

# The installed tree, at the prefix the build was configured with.
root=$work/root
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$bin/CMakeCache.txt")
DESTDIR=$root cmake --install "$bin" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
usr=$root$prefix
for f in bin/fwk bin/fwkd bin/fwk-relayd bin/framewick lib/systemd/user/fwkd.service \
  lib/systemd/system/fwk-relayd.service etc/default/fwk-relayd share/bash-completion/completions/fwk \
  share/zsh/vendor-completions/_fwk share/fish/vendor_completions.d/fwk.fish \
  share/applications/app.fwk.Framewick.desktop share/metainfo/app.fwk.Framewick.metainfo.xml \
  share/icons/hicolor/scalable/apps/app.fwk.Framewick.svg share/doc/framewick/web-ui-notices; do
  [ -f "$usr/$f" ] || fail "cmake --install has no $prefix/$f"
done
if command -v help2man >/dev/null && command -v man >/dev/null; then
  for program in fwk fwkd fwk-relayd framewick; do
    page=$usr/share/man/man1/$program.1
    if [ ! -f "$page" ]; then
      fail "no manual page for $program"
      continue
    fi
    # The usage line becomes the SYNOPSIS; the text after it the DESCRIPTION.
    # Wide enough that no paragraph is broken and spread out.
    text=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | tr -s ' ')
    usage=$("$bin/$program" --help | head -1)
    synopsis=$(sed -n '/^SYNOPSIS$/{n;s/^ //;p;q}' <<<"$text")
    [ "$synopsis" = "${usage#Usage: }" ] || fail "the manual page of $program has the synopsis '$synopsis', want '${usage#Usage: }'"
    grep -qF -- "$("$bin/$program" --help | sed -n '/^$/{n;p;q}' | tr -s ' ')" <<<"$text" ||
      fail "the manual page of $program is not made from its --help"
  done
fi
grep -qx "ExecStart=$prefix/bin/fwkd" "$usr/lib/systemd/user/fwkd.service" || fail "fwkd's unit starts something else"
grep -q "^MimeType=.*x-scheme-handler/fwk;.*x-scheme-handler/framewick;" "$usr/share/applications/app.fwk.Framewick.desktop" ||
  fail "the app does not handle fwk: and framewick: links"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$usr/share/applications/app.fwk.Framewick.desktop" || fail "desktop-file-validate"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$usr/share/metainfo/app.fwk.Framewick.metainfo.xml" >"$work/as.log" 2>&1 ||
    fail "appstreamcli validate: $(cat "$work/as.log")"
fi
# The units as systemd reads them, starting the build's programs.
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/runtime" "$work/units"
  for unit in system/fwk-relayd user/fwkd; do
    sed "s#^ExecStart=$prefix/bin/#ExecStart=$bin/#" "$usr/lib/systemd/$unit.service" >"$work/units/${unit#*/}.service"
    scope=--system
    [ "${unit%/*}" = user ] && scope=--user
    XDG_RUNTIME_DIR=$work/runtime systemd-analyze $scope verify --man=no "$work/units/${unit#*/}.service" \
      >"$work/verify.log" 2>&1 || fail "systemd-analyze verify ${unit#*/}.service: $(cat "$work/verify.log")"
  done
fi

# Completion in bash: COMPREPLY for the words typed so far.
complete_words() {
  (cd "$work/empty" && PATH=$bin:$PATH bash -c '
    source "$1"; shift
    COMP_WORDS=(fwk "$@"); COMP_CWORD=$#
    _fwk; printf "%s\n" "${COMPREPLY[@]}"' complete "$usr/share/bash-completion/completions/fwk" "$@" 2>&1 | sort | xargs)
}
mkdir "$work/empty" "$work/Rushes"
export FWK_HOME=$work/home FWK_MOUNT=off FWK_RELAY=off FWK_RELAY_MAP_URL=off
check() {  # WANT WORDS...
  local want=$1; shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing 'fwk $*': '$got', want '$want'"
}
check "share shares" sha
check "create" team ""
check "--hours" invite --h
check "" remove ""  # no daemon: nothing to offer, and nothing said

"$bin/fwkd" >"$work/fwkd.log" 2>&1 &
pid=$!
for _ in $(seq 1 150); do "$bin/fwk" status >/dev/null 2>&1 && break; sleep 0.2; done
"$bin/fwk" team create "Night Crew" "Ana Lead" >"$work/create.log" 2>&1 || fail "team create: $(cat "$work/create.log")"
share_id=$("$bin/fwk" share "$work/Rushes" --json | sed -n 's/^  "id": "\([^"]*\)".*/\1/p')
[ -n "$share_id" ] || fail "no share made"
slug=$("$bin/fwk" members --json | sed -n 's/^ *"slug": "\([^"]*\)".*/\1/p')
[ -n "$slug" ] || fail "no member listed"
check "$slug" remove ""
check "$slug" share --with ""
check "$share_id" unshare ""

if command -v zsh >/dev/null; then
  zsh -n "$usr/share/zsh/vendor-completions/_fwk" || fail "zsh cannot read _fwk"
fi
if command -v fish >/dev/null; then
  fish -n "$usr/share/fish/vendor_completions.d/fwk.fish" || fail "fish cannot read fwk.fish"
fi

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
echo "$failures failure(s)"
exit 1
