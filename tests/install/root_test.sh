#!/usr/bin/env bash
# The packages as a user's computer meets them: installed with apt into a
# fresh Debian 12 root made with debootstrap, which resolves their
# dependencies from Debian's archive alone.
#   root_test.sh PACKAGES_DIR ROOT_DIR VERSION
# Checks there every program's --version and --help, both systemd units with
# systemd-analyze verify, that removal keeps a user's data and that purging
# the relay removes its state; prints the relay unit's security report.
# Needs root (debootstrap, chroot) and the network; scripts/package runs it.
set -uo pipefail
pkgs=${1:?packages dir}
root=${2:?root dir}
version=${3:?version}
mirror=${FWK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "root test: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root, for debootstrap and chroot"
debs=("$pkgs"/framewick_*.deb "$pkgs"/nautilus-framewick_*.deb "$pkgs"/fwk-relayd_*.deb)
for deb in "${debs[@]}"; do [ -f "$deb" ] || die "no $deb: run scripts/package first"; done

mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null; done
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# debootstrap's root is kept untouched beside it and copied for each run.
base=$root-base
if [ ! -f "$base/etc/debian_version" ]; then
  echo "root test: making a Debian 12 root with debootstrap in $base..." >&2
  rm -rf "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$base.log" 2>&1 ||
    die "debootstrap failed: $(tail -5 "$base.log")"
fi
echo "root test: a fresh copy of it in $root..." >&2
rm -rf "$root"
cp -a "$base" "$root"
# As a fresh machine has them: the point releases' and security updates.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
for m in proc sys dev; do
  mount --bind "/$m" "$root/$m" && mounted=("$root/$m" "${mounted[@]}")
done
mkdir -p "$root/tmp/packages"
cp "${debs[@]}" "$root/tmp/packages/"
inside=()
for deb in "${debs[@]}"; do inside+=("/tmp/packages/${deb##*/}"); done

echo "root test: installing the packages with apt..." >&2
in_root apt-get update -qq >"$root.apt.log" 2>&1 || die "apt-get update: $(tail -5 "$root.apt.log")"
# systemd only for its analyzer; the packages do not need it.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd \
  "${inside[@]}" >>"$root.apt.log" 2>&1 || die "apt-get install: $(tail -20 "$root.apt.log")"

for program in fwk fwkd fwk-relayd framewick; do
  got=$(in_root "/usr/bin/$program" --version 2>&1)
  [ "$got" = "$program $version" ] || fail "$program --version: '$got', want '$program $version'"
  help=$(in_root "/usr/bin/$program" --help 2>&1) || fail "$program --help failed: $help"
  [[ $help == "Usage: $program "* ]] || fail "$program --help does not start with its usage: ${help%%$'\n'*}"
done

mkdir -p -m 700 "$root/run/user/0"
in_root systemd-analyze --system verify --man=no /usr/lib/systemd/system/fwk-relayd.service >"$root.verify.log" 2>&1 ||
  fail "systemd-analyze verify fwk-relayd.service: $(cat "$root.verify.log")"
in_root env XDG_RUNTIME_DIR=/run/user/0 systemd-analyze --user verify --man=no /usr/lib/systemd/user/fwkd.service \
  >"$root.verify.log" 2>&1 || fail "systemd-analyze verify fwkd.service: $(cat "$root.verify.log")"
echo "root test: systemd-analyze security of fwk-relayd.service:"
in_root systemd-analyze security --offline=true --no-pager /usr/lib/systemd/system/fwk-relayd.service 2>&1 |
  grep -E '^(→|->) Overall exposure|Overall exposure level' || fail "no security report for fwk-relayd.service"

# Removal keeps what users made; purging the relay drops its state.
mkdir -p "$root/home/editor/.local/share/app.fwk" "$root/var/lib/private/fwk-relayd"
echo team >"$root/home/editor/.local/share/app.fwk/team.json"
echo state >"$root/var/lib/private/fwk-relayd/relay.json"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq nautilus-framewick framewick >>"$root.apt.log" 2>&1 ||
  fail "removing framewick: $(tail -5 "$root.apt.log")"
[ -f "$root/home/editor/.local/share/app.fwk/team.json" ] || fail "removing framewick took a user's data"
[ ! -e "$root/usr/bin/fwkd" ] || fail "removing framewick left /usr/bin/fwkd"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq fwk-relayd >>"$root.apt.log" 2>&1 ||
  fail "purging fwk-relayd: $(tail -5 "$root.apt.log")"
[ ! -e "$root/var/lib/private/fwk-relayd" ] || fail "purging fwk-relayd left its state"

if [ "$failures" -gt 0 ]; then
  echo "root test: $failures failed"
  exit 1
fi
echo "root test: the packages install, run and go away cleanly in a fresh Debian 12 root"
