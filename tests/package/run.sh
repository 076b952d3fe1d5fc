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
check "manual page documents the commands" sh -c 'zcat "$1" | grep -q "^.SH COMMANDS"' _ "$tree/usr/share/man/man1/tovuvpn.1.gz"
# The completion offers the commands to a bash that loads it, as bash-completion would.
completes() {
  bash -c '_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
    . "$1"; COMP_WORDS=(tovuvpn "$2"); COMP_CWORD=1; _tovuvpn; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$tree/usr/share/bash-completion/completions/tovuvpn" "$1" | grep -qx -- "$2"
}
check "bash completion of the commands" completes st status
check "bash completion of the options" completes --hi --hidden
# Dependencies come from the linked libraries, so the toolkit's and the kill switch's libnftables
# must be there; the web process's sandbox, the Korean page, the service's ip and the maintainer
# scripts' tools are named by hand.
depends=$(field Depends | sed -e 's/ ([^)]*)//g' -e 's/, /\n/g')
for dep in libgtk-3-0 libwebkit2gtk-4.1-0 libc6 libnftables1 bubblewrap xdg-dbus-proxy "fonts-noto-cjk | fonts-nanum" iproute2 \
  "systemd | systemd-standalone-sysusers | systemd-sysusers" passwd; do
  check "depends on $dep" grep -qxF "$dep" <<<"$depends"
done
# The tunnel core: the pinned build, root's and 0755, with its licences, its module list (the very
# program's, as Go reads it back) and where its source is.
core=$tree/usr/lib/tovuvpn/sing-box
coredoc=$tree/usr/share/doc/tovuvpn/sing-box
check "the core runs and is the pinned release" grep -q '^sing-box version 1\.14\.1$' <<<"$("$core" version 2>&1)"
check "the core is root's, mode 0755" \
  grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/tovuvpn/sing-box$' <<<"$(dpkg-deb -c "$deb")"
go=$(command -v go || echo /usr/local/go/bin/go)
check "the shipped module list is the core's own" \
  test "$("$go" version -m "$core" | sed '1s|^[^:]*:|/usr/lib/tovuvpn/sing-box:|')" = "$(cat "$coredoc/modules")"
check "the core's licence is GPL-3+ and shipped" \
  grep -q 'either version 3 of the License, or' "$coredoc/licenses/github.com/sagernet/sing-box@v1.14.1/LICENSE"
check "the copyright file covers the core, with Debian's pointer to GPL-3" \
  grep -Pzq 'Files: usr/lib/tovuvpn/sing-box\n[^\n]*\nLicense: GPL-3\+\n(.|\n)*/usr/share/common-licenses/GPL-3' \
  "$tree/usr/share/doc/tovuvpn/copyright"
# Every module of the build has its licence files and its source zip named in SOURCE.
unlisted=()
while read -r kind path version _; do
  [ "$kind" = mod ] || [ "$kind" = dep ] || continue
  escaped=$(sed 's/[A-Z]/!\L&/g' <<<"$path")
  compgen -G "$coredoc/licenses/$path@$version/*" >/dev/null || unlisted+=("$path@$version: licence")
  grep -qxF "  $escaped/@v/$version.zip" "$coredoc/SOURCE" || unlisted+=("$path@$version: source")
done <"$coredoc/modules"
check "every module has its licence and source zip listed (${unlisted[*]:-all there})" test ${#unlisted[@]} -eq 0
check "SOURCE gives the command that rebuilds the core" \
  grep -q 'go install -trimpath -tags with_utls' "$coredoc/SOURCE"

# The tunnel service: its socket, its unit starting the service program of the package, its users.
units=$tree/usr/lib/systemd/system
unit_key() { sed -n "s/^$2=//p" "$units/$1"; }
check "the socket listens on /run/tovuvpn/tunnel.sock, for everyone, one service" \
  test "$(unit_key tovuvpn-tunnel.socket ListenStream) $(unit_key tovuvpn-tunnel.socket SocketMode) $(unit_key tovuvpn-tunnel.socket Accept)" = "/run/tovuvpn/tunnel.sock 0666 no"
check "the service runs the package's tovuvpn-tunnel" \
  test "$(unit_key tovuvpn-tunnel.service ExecStart)" = /usr/lib/tovuvpn/tovuvpn-tunnel -a -x "$tree/usr/lib/tovuvpn/tovuvpn-tunnel"
check "the service runs as tovuvpn-tunnel with CAP_NET_ADMIN alone" \
  test "$(unit_key tovuvpn-tunnel.service User):$(unit_key tovuvpn-tunnel.service Group) $(unit_key tovuvpn-tunnel.service AmbientCapabilities) $(unit_key tovuvpn-tunnel.service CapabilityBoundingSet)" = "tovuvpn-tunnel:tovuvpn-tunnel CAP_NET_ADMIN CAP_NET_ADMIN"
check "sysusers.d creates the service user and the group tovuvpn" \
  test "$(awk '!/^#/ && NF { print $1, $2 }' "$tree/usr/lib/sysusers.d/tovuvpn.conf" | sort | tr '\n' ' ')" = "g tovuvpn u tovuvpn-tunnel "
# systemd's checks of the units, in a copy of the package's tree with this machine's units for the
# targets they refer to; the manual page they name is the package's, not yet installed here.
vroot=$work/verify
cp -a "$tree" "$vroot"
cp -an /usr/lib/systemd/system/. "$vroot/usr/lib/systemd/system/"
if systemd-analyze verify --man=no --root="$vroot" tovuvpn-tunnel.socket tovuvpn-tunnel.service \
  >"$work/verify.log" 2>&1 && ! grep -q . "$work/verify.log"; then
  pass "systemd-analyze verify: the units"
else
  sed 's/^/     /' "$work/verify.log"
  fail "systemd-analyze verify: the units"
fi
# systemd's own offline review of the shipped unit: 0 is locked down, 10 is fully exposed.
systemd-analyze security --offline=yes "$units/tovuvpn-tunnel.service" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for tovuvpn-tunnel\.service: \([0-9.]*\).*/\1/p' "$work/security.log")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  pass "the service's exposure is $exposure (at most 2.0)"
else
  grep '✗' "$work/security.log" | sed 's/^/     /' || cat "$work/security.log"
  fail "the service's exposure is ${exposure:-unknown}, above 2.0"
fi

# dpkg in a scratch root whose database is this machine's (so the dependencies resolve as they
# would here), without its trigger interests (so no other package's scripts run). dpkg --root
# chroots into the root for the maintainer scripts, where none of their tools are; with
# --force-script-chrootless they run here instead with DPKG_ROOT set, as they run for any
# chrootless install, and then systemd-sysusers, deb-systemd-helper and userdel work on the root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
wrap=()
[ "$(id -u)" -eq 0 ] || wrap=(fakeroot)
pkg() {
  "${wrap[@]}" dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null "$@" \
    </dev/null >>"$work/dpkg.log" 2>&1
}
conf=$root/etc/tovuvpn/tovu.config.toml
wants=$root/etc/systemd/system/sockets.target.wants/tovuvpn-tunnel.socket
users() {  # the package's users and groups in the root, one "file:name:shell" a line
  awk -F: '$1 ~ /^tovuvpn(-tunnel)?$/ { print FILENAME ":" $1 ":" $7 }' "$root/etc/passwd" "$root/etc/group" 2>/dev/null |
    sed "s|^$root/etc/||" | LC_ALL=C sort
}
created="group:tovuvpn-tunnel:
group:tovuvpn:
passwd:tovuvpn-tunnel:/usr/sbin/nologin"
check "dpkg installs it" pkg -i "$deb"
check "installed files are in place" test -x "$root/usr/lib/tovuvpn/tovuvpn" -a -f "$conf"
check "the service user and the groups tovuvpn-tunnel and tovuvpn are created" test "$(users)" = "$created"
check "the socket is enabled" test "$(readlink "$wants")" = /usr/lib/systemd/system/tovuvpn-tunnel.socket
check "the service is not enabled (its socket starts it)" \
  test -z "$(find "$root/etc/systemd" -name tovuvpn-tunnel.service)"
check "the installed core has no file capabilities" test -z "$(getcap "$root/usr/lib/tovuvpn/sing-box")"
echo '# edited here' >>"$conf"
check "dpkg installs it again over an edited configuration, without asking" pkg -i "$deb"
check "the edit survives" grep -qx '# edited here' "$conf"
check "the upgrade keeps the users, once each, and the socket enabled" \
  test "$(users)" = "$created" -a -L "$wants"
check "dpkg removes it" pkg -r tovuvpn
check "removal leaves only the configuration and the account and unit state" \
  test -z "$(find "$root" \( -path "$root/var" -o -path "$root/etc" \) -prune -o ! -type d -print)" -a -f "$conf"
check "removal masks the socket" test "$(readlink "$root/etc/systemd/system/tovuvpn-tunnel.socket")" = /dev/null
check "dpkg purges it" pkg -P tovuvpn
check "purge removes the configuration" test ! -e "$root/etc/tovuvpn"
check "purge removes the users and groups" test -z "$(users)"
# Nothing names the package any more outside dpkg's database and the backups (passwd- and the
# like) the shadow tools keep of the previous account files.
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o ! -name '*-' -type f -print0 |
  xargs -0r grep -l tovuvpn; find "$root" -path "$root/var/lib/dpkg" -prune -o -name '*tovuvpn*' -print)
check "purge leaves nothing of the package${left:+: ${left//$root/}}" test -z "$left"
# The scripts with systemd running, which a run in a scratch root cannot show: in a mount namespace
# whose /run carries systemd's mark, with a PATH of stubs that log their calls, so nothing on this
# machine changes and a call to any other program fails.
control=$work/control
dpkg-deb -e "$deb" "$control"
stubs=$work/stubs
mkdir -p "$stubs"
for tool in deb-systemd-invoke deb-systemd-helper systemctl systemd-sysusers userdel groupdel; do
  printf '#!/bin/sh\necho "%s $*" >>"$TOVU_CALLS"\n' "$tool" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
ns=(unshare --mount)
[ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount)
script_run() {  # script_run SCRIPT ARGS...: with the stubs, DPKG_ROOT as set by the caller
  TOVU_CALLS=$work/calls TOVU_STUBS=$stubs "${ns[@]}" /bin/sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && PATH=$TOVU_STUBS exec /bin/sh "$@"' \
    sh "$control/$@" </dev/null >>"$work/scripts.log" 2>&1 || echo "$* exited $?" >>"$work/calls"
}
if "${ns[@]}" true 2>/dev/null; then
  # Which units start and stop, by script and arguments, with and without DPKG_ROOT.
  while IFS='|' read -r script args dpkg_root expected; do
    : >"$work/calls"
    # shellcheck disable=SC2086 # the arguments are words
    DPKG_ROOT=$dpkg_root script_run "$script" $args
    got=$(grep -E '^(deb-systemd-invoke|systemctl) |exited' "$work/calls" | paste -sd ';' || true)
    check "systemd running, ${dpkg_root:+DPKG_ROOT set, }$script $args: ${expected:-nothing started or stopped}" \
      test "$got" = "$expected"
  done <<'EOF'
postinst|configure||systemctl --system daemon-reload;deb-systemd-invoke start tovuvpn-tunnel.socket
postinst|configure 0.1.0-1||systemctl --system daemon-reload;deb-systemd-invoke start tovuvpn-tunnel.socket
prerm|upgrade 0.1.0-1||deb-systemd-invoke stop tovuvpn-tunnel.service tovuvpn-tunnel.socket
prerm|remove||deb-systemd-invoke stop tovuvpn-tunnel.service tovuvpn-tunnel.socket
postrm|remove||systemctl --system daemon-reload
postrm|purge||
postinst|configure|/nonexistent|
prerm|remove|/nonexistent|
EOF
  # What a fresh install, a removal and a purge ask of the account and unit-state tools.
  : >"$work/calls"
  DPKG_ROOT="" script_run postinst configure
  DPKG_ROOT="" script_run postrm remove
  DPKG_ROOT="" script_run postrm purge
  check "the scripts create the users, enable, mask and purge the socket, and delete the users" \
    test "$(grep -Ev '^(deb-systemd-invoke|systemctl) ' "$work/calls" | paste -sd ';')" = \
"systemd-sysusers tovuvpn.conf;deb-systemd-helper unmask tovuvpn-tunnel.socket;\
deb-systemd-helper --quiet was-enabled tovuvpn-tunnel.socket;deb-systemd-helper enable tovuvpn-tunnel.socket;\
deb-systemd-helper mask tovuvpn-tunnel.socket;\
deb-systemd-helper purge tovuvpn-tunnel.socket;deb-systemd-helper unmask tovuvpn-tunnel.socket;\
userdel tovuvpn-tunnel;groupdel tovuvpn-tunnel;groupdel tovuvpn"
else
  echo "skip - the scripts with systemd running: no mount namespace here (unshare)"
fi
((failures == 0)) || sed 's/^/     /' "$work/dpkg.log"

echo "$failures failure(s)"
((failures == 0))
