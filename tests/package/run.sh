#!/usr/bin/env bash
# The Debian package of a built tree: cpack makes it, lintian, appstreamcli and desktop-file-validate
# judge it, its contents are checked against the install layout and the application id, and dpkg
# installs, upgrades over an edited configuration, removes and purges it in a scratch root.
#   bash tests/package/run.sh <build-dir> <application id>
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir> <application id>}" && pwd)
id=${2:?usage: run.sh <build-dir> <application id>}
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
pass() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# cpack installs the build into its own staging tree; nothing is written outside $work.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL - cpack"
  exit 1
fi
debs=("$work"/out/tovuvpn_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL - cpack made no tovuvpn_*.deb"; exit 1; }
deb=${debs[0]}
pass "cpack made $(basename "$deb")"

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
field() { dpkg-deb -f "$deb" "$1"; }

# Lintian with the package's own overrides; warnings count as failures too.
if lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: no errors or warnings"
else
  sed 's/^/     /' "$work/lintian.log"
  fail "lintian"
fi

desktop=$tree/usr/share/applications/$id.desktop
metainfo=$tree/usr/share/metainfo/$id.metainfo.xml
check "desktop entry $id.desktop installed" test -f "$desktop"
check "metainfo $id.metainfo.xml installed" test -f "$metainfo"
check "desktop-file-validate" desktop-file-validate "$desktop"
if appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1; then
  pass "appstreamcli validate"
else
  sed 's/^/     /' "$work/appstream.log"
  fail "appstreamcli validate"
fi

# One id throughout: the entry's window class and icon, the component and its launchable.
key() { sed -n "s/^$1=//p" "$desktop"; }
check "StartupWMClass is $id" test "$(key StartupWMClass)" = "$id"
check "Icon is $id" test "$(key Icon)" = "$id"
component=$(/usr/bin/python3 - "$metainfo" <<'EOF'
import sys
import xml.etree.ElementTree as ET
c = ET.parse(sys.argv[1]).getroot()
lang = '{http://www.w3.org/XML/1998/namespace}lang'
names = {n.get(lang, 'C') for n in c.findall('name')}
summaries = {s.get(lang, 'C') for s in c.findall('summary')}
print(c.findtext('id'), c.find("launchable[@type='desktop-id']").text,
      'C,ko' if {'C', 'ko'} <= names & summaries else 'missing')
EOF
)
check "metainfo id, launchable, English and Korean name and summary" \
  test "$component" = "$id $id.desktop C,ko"
for size in 16 22 24 32 48 64 128 256 512; do
  png=$tree/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  check "icon ${size}x${size}" grep -q ", $size x $size," <<<"$(file -b "$png")"
done

# The install layout, with the configuration under /etc and linked where the client reads it.
link_is() { test -L "$tree/$1" && test "$(readlink "$tree/$1")" = "$2"; }
check "usr/bin/tovuvpn links to the private directory" link_is usr/bin/tovuvpn ../lib/tovuvpn/tovuvpn
check "usr/lib/tovuvpn/tovuvpn is an executable" test -x "$tree/usr/lib/tovuvpn/tovuvpn" -a ! -L "$tree/usr/lib/tovuvpn/tovuvpn"
check "usr/lib/tovuvpn/tovuvpn-window is beside it" test -x "$tree/usr/lib/tovuvpn/tovuvpn-window"
check "configuration linked beside the executable" \
  link_is usr/lib/tovuvpn/tovu.config.toml /etc/tovuvpn/tovu.config.toml
check "configuration is the shipped one" cmp -s "$tree/etc/tovuvpn/tovu.config.toml" "$build/bin/tovu.config.toml"
check "configuration is a conffile" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/tovuvpn/tovu.config.toml
check "manual page" test -s "$tree/usr/share/man/man1/tovuvpn.1.gz"
check "no tunnel core in the package" test -z "$(find "$tree" -name 'sing-box*')"
check "description says the tunnel core is not included" grep -q "is not included" <<<"$(field Description)"
# Dependencies come from the linked libraries, so the toolkit's must be there; the web process's
# sandbox needs its programs too.
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libc6 bubblewrap xdg-dbus-proxy; do
  check "depends on $lib" grep -Eq "(^|, )$lib( |,|$)" <<<"$(field Depends)"
done

# dpkg in a scratch root whose database is this machine's (so the dependencies resolve as they
# would here), without its trigger interests (so no other package's scripts run).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
wrap=()
[ "$(id -u)" -eq 0 ] || wrap=(fakeroot)
pkg() { "${wrap[@]}" dpkg --root="$root" --force-not-root --log=/dev/null "$@" </dev/null >>"$work/dpkg.log" 2>&1; }
conf=$root/etc/tovuvpn/tovu.config.toml
check "dpkg installs it" pkg -i "$deb"
check "installed files are in place" test -x "$root/usr/lib/tovuvpn/tovuvpn" -a -f "$conf"
echo '# edited here' >>"$conf"
check "dpkg installs it again over an edited configuration, without asking" pkg -i "$deb"
check "the edit survives" grep -qx '# edited here' "$conf"
check "dpkg removes it" pkg -r tovuvpn
check "removal leaves only the configuration" \
  test -z "$(find "$root/usr" ! -type d)" -a -f "$conf"
check "dpkg purges it" pkg -P tovuvpn
check "purge removes the configuration" test ! -e "$root/etc/tovuvpn"
((failures == 0)) || sed 's/^/     /' "$work/dpkg.log"

echo "$failures failure(s)"
((failures == 0))
