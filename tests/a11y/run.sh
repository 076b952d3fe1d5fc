#!/usr/bin/env bash
# The real application as a screen reader meets it: the window under a virtual display with the
# accessibility bus of a private session bus, the local service and the stand-in core; speech.py
# drives it by keyboard alone and listens over AT-SPI.
#   bash tests/a11y/run.sh <build-dir> [orca]
# With "orca", Orca itself listens instead (orca.py): what it says is read from speech-dispatcher's
# log, the audio going to ALSA's null device. TOVU_NO_ANNOUNCE=1 turns the window's announcements
# off, which that run must then fail on.
# The transcript of what was heard and the logs go to tests/a11y/artifacts/.
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build-dir> [orca]}" && pwd)
mode=${2:-atspi}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

# The run starts cores on the fixed health port: in a network namespace of its own, so no other run
# on the machine holds that port (we are root, as CI is).
if [ -z "${TOVU_A11Y_NS:-}" ]; then
  export TOVU_A11Y_NS=1
  exec unshare --net --pid --fork --mount-proc -- bash -c 'ip link set lo up && exec bash "$0" "$1" "$2"' \
    "${BASH_SOURCE[0]}" "$build" "$mode"
fi

# A private session bus: its accessibility bus and registry start on demand and meet no desktop.
if [ -z "${TOVU_A11Y_BUS:-}" ]; then
  export TOVU_A11Y_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build" "$mode"
fi

py=/usr/bin/python3  # Debian's, which has pyatspi
# shellcheck source=../support/app_run.sh
. "$root/tests/support/app_run.sh"
if [ "$mode" = atspi ]; then
  app_run_setup a11y
elif [ "${TOVU_NO_ANNOUNCE:-}" = 1 ]; then
  app_run_setup a11y-orca-control artifacts-orca-control
else
  app_run_setup a11y-orca artifacts-orca
fi
# The accessibility bus's socket lives in the runtime folder, or else in ~/.cache/at-spi/ where every
# other run on the machine would meet it: a private folder, for what the session bus starts too.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
dbus-update-activation-environment XDG_RUNTIME_DIR

die() {
  echo "a11y: $*" >&2
  exit 1
}
wait_until() {
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  return 1
}

for tool in Xvfb xdotool dbus-run-session; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh installs it)"
done
"$py" -c 'import pyatspi' 2>/dev/null || die "missing pyatspi (scripts/install-deps.sh installs python3-pyatspi)"
for bin in tovuvpn tovuvpn-window dev-service core-standin; do
  [ -x "$build/bin/$bin" ] || die "missing $build/bin/$bin: build the project first"
done

# The AT-SPI run meets the smallest screen the window must fit (800x600); Orca's a larger one.
if [ "$mode" = atspi ]; then screen=800x600; else screen=1280x1024; fi
export TOVU_A11Y_SCREEN=$screen
Xvfb -displayfd 3 -screen 0 ${screen}x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 30 test -s "$work/display" || die "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

app_run_client
export GDK_BACKEND=x11
# The point of this run: GTK's bridge to the accessibility bus stays on.
unset NO_AT_BRIDGE GTK_A11Y
"$run/tovuvpn" >"$work/app.log" 2>&1 &
pids+=($!)
window_id() { xdotool search --onlyvisible --name '^TovuVPN$' 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_id)" ]; }
wait_until 90 has_window || die "no window titled TovuVPN appeared"
# On a loaded machine the accessibility bus and its registry come up slowly; a listener that asks
# too early is refused and aborts. Wait until the registry answers.
a11y_address() {
  dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null |
    tr -d ' '
}
registry_up() {
  local address
  address=$(a11y_address) && [ -n "$address" ] &&
    dbus-send --bus="$address" --print-reply --dest=org.a11y.atspi.Registry /org/a11y/atspi/registry \
      org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}
wait_until 90 registry_up || die "the accessibility registry never answered"

# The core binds the fixed health port; the failing connect holds it first.
port=$(sed -n 's/.*HEALTH_INBOUND_PORT = \([0-9]*\);.*/\1/p' "$root/backend/src/core_config.hpp")
[ -n "$port" ] || die "could not read the health port from backend/src/core_config.hpp"
if [ "$mode" = atspi ]; then
  "$py" "$here/speech.py" "$(window_id)" "$port" "$artifacts/heard.txt"
  exit
fi

# Orca speaks Korean through espeak-ng into a null sink; its words land in speech-dispatcher's log.
for tool in orca speech-dispatcher espeak-ng; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh installs it)"
done
export HOME=$work/home
mkdir -p "$HOME" "$XDG_CONFIG_HOME/speech-dispatcher"
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"
cat >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf" <<EOF
LogLevel 5
LogDir "$work"
DefaultModule espeak-ng
DefaultLanguage "ko"
AudioOutputMethod "alsa"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
EOF
orca --replace --debug-file="$work/orca-debug.log" >"$work/orca.log" 2>&1 &
pids+=($!)
"$py" "$here/orca.py" "$(window_id)" "$port" "$work/speech-dispatcher.log" "$artifacts/orca-heard.txt"
