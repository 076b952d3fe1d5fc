#!/usr/bin/env bash
# The real application under a virtual display and a private session bus, against the local
# service and the stand-in core: window, page, connect and disconnect, close-to-hide, the window
# process ending after its grace period and coming back as it was, the tray protocol (with a fake
# panel), desktop notifications (with a fake notification service), the command line, a hidden
# start, the exit paths, and one run under a real panel (xfce4-panel's system tray).
#   bash tests/e2e/run.sh <build-dir>
# Screenshots and logs go to tests/e2e/artifacts/.
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

# A private session bus for the whole run, so the tray and the application id never meet a real desktop.
if [ -z "${TOVU_E2E_BUS:-}" ]; then
  export TOVU_E2E_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

py=/usr/bin/python3  # Debian's, which has the dbus, Xlib and PIL modules
sni() { "$py" "$here/sni.py" "$@"; }
xwin() { "$py" "$here/xwin.py" "$@"; }

# shellcheck source=../support/app_run.sh
. "$root/tests/support/app_run.sh"
app_run_setup e2e

failures=0
pass() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
  shot "failure-$failures" || true
}
# Fatal: the rest of the run depends on this step.
die() {
  fail "$*"
  echo "e2e: stopping after a failed precondition; logs in $artifacts" >&2
  exit 1
}

# wait_until SECONDS COMMAND...: polls the command until it succeeds; generous for a busy 2-core box.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  return 1
}

for tool in Xvfb xdotool xclip import "$py"; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh installs it)"
done
for bin in tovuvpn tovuvpn-window dev-service core-standin; do
  [ -x "$build/bin/$bin" ] || die "missing $build/bin/$bin: build the project first"
done

APP_ID=rav.uzovuda.dazirez

# ---- virtual display -------------------------------------------------------------------------
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 30 test -s "$work/display" || die "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
SCREEN_W=1280
SCREEN_H=1024

# ---- local service and a client copy beside the stand-in core -------------------------------
app_run_client
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11
# A short grace period, so the test sees the window process end.
GRACE_S=4
export TOVU_WINDOW_GRACE_MS=$((GRACE_S * 1000))
: >"$TOVU_STANDIN_RECORD"

app_pid=""
start_app() {  # start_app LOGNAME
  "$run/tovuvpn" >"$work/$1.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}
# Popups (a tooltip of the page) carry the application's name as their title too; they are no window.
toplevels() { for w in $(xdotool search --onlyvisible --name '^TovuVPN$' 2>/dev/null); do xwin popup "$w" || echo "$w"; done; }
window_id() { toplevels | head -n1; }
shot() { [ -n "${wid:-}" ] && timeout 20 import -window "$wid" "$artifacts/$1.png" 2>/dev/null; }
# Colour at a point of a fresh screenshot of the window.
colour_is() {  # colour_is X Y #RRGGBB
  timeout 20 import -window "$wid" "$work/probe.png" 2>/dev/null && xwin is "$work/probe.png" "$1" "$2" "$3"
}
standins() { grep -c . "$TOVU_STANDIN_RECORD" 2>/dev/null || true; }
# Predicates for wait_until.
has_window() { [ -n "$(window_id)" ]; }
has_standins() { [ "$(standins)" -ge "$1" ]; }
map_state_is() { [ "$(xwin mapstate "$wid")" = "$1" ]; }
# Gone: no such process, or one that has ended and waits to be reaped.
gone() { ! kill -0 "$1" 2>/dev/null || [[ "$(ps -o stat= -p "$1" 2>/dev/null)" == Z* ]]; }
watcher_running() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q true; }
watcher_gone() { ! watcher_running; }
last_standin_pid() { tail -n1 "$TOVU_STANDIN_RECORD" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["pid"])'; }
core_alive() { pgrep -f "^$run/sing-box" >/dev/null; }
no_core() { ! core_alive; }
tray_coloured() { sni props "$item" | "$py" -c 'import json,sys; p=json.load(sys.stdin); sys.exit(0 if p["IconPixmap"][-1]["coloured"] > 100 else 1)'; }
tray_grey() { sni props "$item" | "$py" -c 'import json,sys; p=json.load(sys.stdin); sys.exit(0 if p["IconPixmap"] and all(i["coloured"] == 0 for i in p["IconPixmap"]) else 1)'; }
notices() { grep -c . "$work/notices.jsonl" 2>/dev/null || true; }
has_notices() { [ "$(notices)" -ge "$1" ]; }
# notice_is N SUMMARY BODY_REGEX: the Nth notification (from 1) as the desktop was asked to show it.
notice_is() {
  sed -n "$1p" "$work/notices.jsonl" | "$py" -c '
import json, re, sys
n = json.load(sys.stdin)
ok = (n["summary"] == sys.argv[1] and re.search(sys.argv[2], n["body"]) and n["app_name"] == "TovuVPN"
      and n["hints"].get("desktop-entry") == sys.argv[3])
sys.exit(0 if ok else 1)' "$2" "$3" "$APP_ID"
}
servers_loaded() { curl -sf "$service/_requests" | grep -q '"path":"/v1/servers"'; }
window_pid() { pgrep -f "^$run/tovuvpn-window" | head -n1; }
no_window_process() { [ -z "$(window_pid)" ]; }
# Every process below the client (the window process, its web engine, the core).
descendants() {  # descendants PID
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
web_engine_left() { for p in $(descendants "$app_pid"); do grep -qa WebKit "/proc/$p/cmdline" 2>/dev/null && return 0; done; return 1; }
no_web_engine() { ! web_engine_left; }
# The page's log as the user would copy it (the fold open): a click into the log text, select all, copy.
log_lines() {  # log_lines FILE
  xdotool mousemove --window "$wid" 210 650 click 1 key --clearmodifiers ctrl+a ctrl+c 2>/dev/null
  sleep 0.5
  xclip -o -selection clipboard 2>/dev/null | grep -E '^\[[^]]+\] ' >"$1" || true
}

# ---- the command line (no display needed) -----------------------------------------------------
# matches FILE PATTERN: the file holds a line matching PATTERN, or is empty when PATTERN is "".
matches() { if [ -z "$2" ]; then [ ! -s "$1" ]; else grep -qE "$2" "$1"; fi; }
expect_cli() {  # expect_cli CODE STDOUT_PATTERN STDERR_PATTERN ARGS...: exit code and output of one call
  local code=$1 out=$2 err=$3 rc
  shift 3
  set +e
  DISPLAY= LC_ALL=C.UTF-8 "$build/bin/tovuvpn" "$@" >"$work/cli.out" 2>"$work/cli.err"
  rc=$?
  set -e
  if [ "$rc" -eq "$code" ] && matches "$work/cli.out" "$out" && matches "$work/cli.err" "$err" \
    && ! grep -q CRITICAL "$work/cli.err"; then
    pass "tovuvpn $*: exit $code"
  else
    fail "tovuvpn $*: exit $rc, out '$(head -c 300 "$work/cli.out")', err '$(head -c 300 "$work/cli.err")'"
  fi
}
version=$(awk -F'[ )]' '/^project\(TovuVPN VERSION/{print $3}' "$root/CMakeLists.txt")
expect_cli 0 "^tovuvpn $version\$" '' --version
expect_cli 0 '^  --hidden .*창 없이' '' --help
expect_cli 0 'Usage: tovuvpn' '' -h
expect_cli 2 '' "Unknown option --frobnicate" --frobnicate
expect_cli 2 '' "unexpected argument 'some.ovpn'" some.ovpn
expect_cli 2 '' "unexpected argument 'extra'" --hidden extra

# The page's colours: cream above the hill, the hill at the bottom (navy idle, green connected).
CREAM='#faf3eb'
NAVY='#33404f'
GREEN='#2fb457'
HEART_IDLE='#2a2f38'
HEART_CONNECTED='#ff3b30'
TOP_X=5 TOP_Y=150
HILL_X=5 HILL_Y=600

# Clicks the heart (found by its icon's colour) and waits for `expect`; clicks again only when
# nothing at all happened, so a slow page cannot turn one click into two.
click_heart() {  # click_heart ICON_COLOUR WHAT_TO_WAIT_FOR...
  local icon=$1
  shift
  local attempt xy
  for attempt in 1 2 3; do
    timeout 20 import -window "$wid" "$work/heart.png" 2>/dev/null
    xy=$(xwin find "$work/heart.png" "$icon") || { sleep 2; continue; }
    read -r hx hy _ <<<"$xy"
    xdotool mousemove --window "$wid" "$hx" "$hy" click 1
    if wait_until 45 "$@"; then return 0; fi
  done
  return 1
}

# ================================================================================================
# 1. With a panel (fake StatusNotifierWatcher): window, page, connect, close, tray, quit.
# ================================================================================================
"$py" "$here/sni.py" watcher "$work/items.jsonl" >"$work/watcher.log" 2>&1 &
watcher_pid=$!
pids+=("$watcher_pid")
wait_until 30 watcher_running || die "the fake panel did not start"
# The desktop's notification service, recording what it is asked to show.
: >"$work/notices.jsonl"
"$py" "$here/notifyd.py" "$work/notices.jsonl" >"$work/notifyd.log" 2>&1 &
pids+=($!)
notifyd_running() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q true; }
wait_until 30 notifyd_running || die "the fake notification service did not start"

start_app app
wait_until 90 has_window || true
wid=$(window_id)
[ -n "$wid" ] || die "no window titled TovuVPN appeared"
pass "window titled TovuVPN appeared"

# The desktop file ties the window to its launcher by StartupWMClass: both parts of WM_CLASS match.
wm_class=$(xwin wmclass "$wid")
[ "$wm_class" = "$APP_ID $APP_ID" ] && pass "WM_CLASS is $APP_ID" || fail "WM_CLASS is '$wm_class', want '$APP_ID $APP_ID'"
grep -qx "StartupWMClass=$APP_ID" "$root/packaging/$APP_ID.desktop" \
  && pass "the desktop file's StartupWMClass is the same id" || fail "StartupWMClass in packaging/$APP_ID.desktop differs"

geometry=$(xdotool getwindowgeometry "$wid")
size=$(awk '/Geometry:/{print $2}' <<<"$geometry")
read -r wx wy < <(awk '/Position:/{split($2, p, ","); print p[1], p[2]}' <<<"$geometry")
[ "$size" = "420x760" ] && pass "window is 420x760" || fail "window size is $size, want 420x760"
# Centred: exactly across, and down to within the room a title bar takes.
cx=$(((SCREEN_W - 420) / 2)) cy=$(((SCREEN_H - 760) / 2))
if ((wx >= cx - 2 && wx <= cx + 2 && wy >= cy - 25 && wy <= cy + 2)); then
  pass "window is centred ($wx,$wy)"
else
  fail "window at $wx,$wy, want about $cx,$cy"
fi

if wait_until 90 colour_is "$TOP_X" "$TOP_Y" "$CREAM" && wait_until 30 colour_is "$HILL_X" "$HILL_Y" "$NAVY"; then
  pass "page rendered: cream top, navy hill"
else
  fail "page not rendered (top $(xwin pixel "$work/probe.png" $TOP_X $TOP_Y), hill $(xwin pixel "$work/probe.png" $HILL_X $HILL_Y))"
fi
shot 01-start

# The page's process runs in the web engine's sandbox: files in the user's home and cache folder that
# the window process can open do not exist for it (each is looked at through its own view of the
# files), and it has no network of its own (the engine's network process fetches for it).
probes=("$HOME/.tovu-sandbox-probe.$$" "${XDG_CACHE_HOME:-$HOME/.cache}/tovu-sandbox-probe.$$")
for probe in "${probes[@]}"; do echo probe >"$probe"; done
web_pid=""
for p in $(descendants "$app_pid"); do grep -qa WebKitWebProcess "/proc/$p/cmdline" 2>/dev/null && web_pid=$p; done
window_now=$(window_pid)
if [ -z "$web_pid" ] || [ -z "$window_now" ]; then
  fail "sandbox: no web process (${web_pid:-none}) or window process (${window_now:-none}) to look at"
else
  for probe in "${probes[@]}"; do
    if [ -r "/proc/$window_now/root$probe" ] && [ ! -e "/proc/$web_pid/root$probe" ]; then
      pass "the web process is sandboxed: it cannot see $probe, which the window process can"
    else
      fail "the web process sees $probe (not sandboxed)"
    fi
  done
  if [ "$(readlink "/proc/$web_pid/ns/net")" != "$(readlink "/proc/$window_now/ns/net")" ]; then
    pass "the web process has a network namespace of its own"
  else
    fail "the web process shares the window process's network"
  fi
fi
rm -f "${probes[@]}"

# Tray: registered with the panel, the item's identity, grey picture, the menu.
wait_until 30 test -s "$work/items.jsonl" || die "the tray never registered with the panel"
item=$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["service"])' "$work/items.jsonl")
props=$(sni props "$item")
echo "$props" | "$py" -c '
import json, sys
p = json.load(sys.stdin)
want = {"Id": "main", "Title": "TovuVPN", "ToolTipTitle": "TovuVPN", "ItemIsMenu": False, "Status": "Active"}
bad = {k: (p.get(k), v) for k, v in want.items() if p.get(k) != v}
sizes = [(i["width"], i["height"]) for i in p["IconPixmap"]]
if (256, 256) not in sizes or any(i["bytes"] != i["width"] * i["height"] * 4 for i in p["IconPixmap"]):
    bad["IconPixmap"] = sizes
sys.exit(json.dumps(bad) if bad else 0)
' && pass "tray item: id main, title and tooltip TovuVPN, ARGB pictures" || fail "tray item properties: $props"
wait_until 10 tray_grey && pass "tray picture is grey at start" || fail "tray picture not grey at start"
menu=$(sni menu "$item")
expected_menu='[["standard","열기"],["separator",""],["standard","연결"],["standard","연결 해제"],["separator",""],["standard","종료"]]'
got_menu=$(echo "$menu" | "$py" -c 'import json,sys; print(json.dumps([[i["type"], i["label"]] for i in json.load(sys.stdin)], ensure_ascii=False, separators=(",", ":")))')
[ "$got_menu" = "$expected_menu" ] && pass "tray menu: 열기 | 연결, 연결 해제 | 종료" || fail "tray menu is $got_menu"

# Connect with the heart: the stand-in core starts, the hill turns green, the tray turns colour.
wait_until 60 servers_loaded || fail "the page never asked for the server list"
sleep 1  # the list renders and enables the heart
# The keyboard in the server list: the list is modal (Tab never leaves it, so Enter after five Tabs
# either chooses a row, which closes the list and connects, or does nothing; it never reaches the
# hidden heart), and Escape gives the focus back to the card, so Enter opens the list again.
# The list's light grey covers the hill (the cream above it is too close to that grey to tell apart).
list_shown() { colour_is "$HILL_X" "$HILL_Y" '#f5f5f5'; }
home_shown() { ! list_shown; }
xdotool mousemove --window "$wid" 150 380 click 1  # the server card
if wait_until 20 list_shown; then
  sleep 1  # the list slides in and takes the keyboard focus; a key sent before that is lost
  xdotool key --clearmodifiers Escape
  # On a loaded machine the first key after the list opens is now and then lost on its way to the
  # web process (the list stays, half painted); a user would press again, and so does the test.
  if ! wait_until 10 home_shown; then
    echo "note - the first Escape after opening the list was lost; pressing it again"
    xdotool key --clearmodifiers Escape
    wait_until 20 home_shown || fail "Escape did not close the server list"
  fi
  xdotool key --clearmodifiers Return
  if wait_until 20 list_shown; then
    pass "Escape returned the focus to the card: Enter opens the list again"
  else
    fail "after Escape, Enter did not open the server list (the focus is not on the card)"
  fi
  xdotool key --clearmodifiers --delay 150 Tab Tab Tab Tab Tab Return
  sleep 5
  if [ "$(standins)" -eq 0 ]; then
    pass "five Tabs and Enter in the server list reached nothing outside it"
    xdotool key --clearmodifiers Escape
  elif home_shown; then
    pass "five Tabs and Enter chose a row of the server list (closed, connecting)"
    wait_until 60 colour_is "$HILL_X" "$HILL_Y" "$GREEN" || fail "the chosen row did not connect"
    click_heart "$HEART_CONNECTED" colour_is "$HILL_X" "$HILL_Y" "$NAVY" || fail "could not disconnect again"
    wait_until 30 no_core || fail "the core did not end"
    : >"$TOVU_STANDIN_RECORD"
  else
    fail "Enter after five Tabs connected with the server list still open: the focus left the list"
  fi
  wait_until 20 home_shown || fail "the server list did not close"
else
  fail "a click on the server card did not open the list"
fi

if click_heart "$HEART_IDLE" has_standins 1; then
  pass "heart click started the core"
else
  die "heart click did not start the core"
fi
first_core=$(last_standin_pid)
wait_until 60 colour_is "$HILL_X" "$HILL_Y" "$GREEN" && pass "connected: the hill is green" || fail "hill did not turn green"
shot 02-connected
wait_until 20 tray_coloured && pass "tray picture is in colour while connected" || fail "tray picture not coloured while connected"
# The tooltip names the state and the server, so connected, failed and idle no longer look alike.
tray_tip() { sni props "$item" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["ToolTipTitle"])'; }
tip_connected() { tray_tip | grep -q '^TovuVPN — 연결됨: .'; }
wait_until 10 tip_connected && pass "tray tooltip names the state and server: $(tray_tip)" ||
  fail "tray tooltip while connected: $(tray_tip)"
argv=$(head -n1 "$TOVU_STANDIN_RECORD" | "$py" -c 'import json,sys; a=json.load(sys.stdin)["argv"]; print(" ".join(a[1:2] + a[2:3] + [a[3].rsplit("/", 1)[-1]] + a[4:]))')
[ "$argv" = "run -c run.json --disable-color" ] && pass "core started as: run -c run.json --disable-color" || fail "core arguments: $argv"

# Disconnect with a second click: the hill goes back to navy and the core ends.
if click_heart "$HEART_CONNECTED" colour_is "$HILL_X" "$HILL_Y" "$NAVY"; then
  pass "second click disconnected: the hill is navy again"
else
  fail "second click did not disconnect"
fi
wait_until 30 gone "$first_core" && pass "the core ended on disconnect" || fail "core $first_core still running after disconnect"
wait_until 20 tray_grey && pass "tray picture grey again" || fail "tray picture not grey after disconnect"
shot 03-disconnected

[ "$(notices)" -eq 0 ] && pass "no notification for what the user did in the window" \
  || fail "notifications while the user used the window: $(cat "$work/notices.jsonl")"

# The close button hides the window; the process stays.
xwin close "$wid"
wait_until 20 map_state_is unmapped || true
state=$(xwin mapstate "$wid")
[ "$state" = unmapped ] && pass "close hid the window" || fail "after close the window is $state"
kill -0 "$app_pid" && pass "process alive after close" || die "the process ended on close"

# The tray's 연결 reaches the page while the window is hidden; the page connects.
sni click "$item" "연결"
wait_until 60 has_standins 2 && pass "tray 연결 connected with the window hidden" || fail "tray 연결 did not connect"
wait_until 20 tray_coloured && pass "tray coloured after tray connect" || fail "tray not coloured after tray connect"
wait_until 20 has_notices 1 && notice_is 1 "연결됨" ' 서버에 연결되었습니다\.$' \
  && pass "a tray connect while hidden notifies: 연결됨, with the server's name" \
  || fail "no or wrong notification after the hidden tray connect: $(cat "$work/notices.jsonl")"

# A left click (Activate) shows the window again, still connected.
sni activate "$item"
wait_until 20 map_state_is viewable && pass "Activate showed the window" || fail "Activate did not show the window"
wait_until 30 colour_is "$HILL_X" "$HILL_Y" "$GREEN" && pass "shown window is connected (green)" || fail "shown window not green"
shot 04-shown-connected

# The window process ends a grace period after the close; the resident stays without a web engine
# or GTK, the tunnel keeps running, and the next open shows the same state and the same log.
xdotool mousemove --window "$wid" 25 690 click 1  # open the log fold ("로그")
sleep 1
log_lines "$work/log-before.txt"
[ -s "$work/log-before.txt" ] && pass "the log shows $(wc -l <"$work/log-before.txt") lines" || fail "no log lines could be copied"
first_window=$(window_pid)
xwin close "$wid"
wait_until $((GRACE_S + 30)) no_window_process && pass "the window process ended after the grace period" \
  || fail "the window process $(window_pid) is still running after the grace period"
wait_until 20 no_web_engine && pass "no web-engine process left in the client's tree" \
  || fail "web-engine processes left: $(for p in $(descendants "$app_pid"); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
if grep -qE 'libgtk-3|libgdk-3|libwebkit2gtk|libjavascriptcoregtk' "/proc/$app_pid/maps"; then
  fail "the resident has GTK or WebKit mapped"
else
  pass "the resident maps no GTK or WebKit library"
fi
core_alive && tray_coloured && pass "still connected with no window process" || fail "the tunnel did not survive the window's end"
sni activate "$item"
wait_until 60 has_window || true
wid=$(window_id)
[ -n "$wid" ] && [ "$(window_pid)" != "$first_window" ] && pass "Activate started a new window process" \
  || die "Activate did not bring a window back"
wait_until 60 colour_is "$HILL_X" "$HILL_Y" "$GREEN" && pass "the new window shows connected (green)" || fail "new window not green"
sleep 2  # the page settles its start-up lines
log_lines "$work/log-after.txt"
# Every line seen before, in order and with its original time, and none twice.
if "$py" - "$work/log-before.txt" "$work/log-after.txt" <<'PY'
import sys
before = open(sys.argv[1], encoding="utf-8").read().splitlines()
after = open(sys.argv[2], encoding="utf-8").read().splitlines()
sys.exit(0 if before and after[:len(before)] == before else 1)
PY
then
  pass "the new window shows the same log lines, with their times, first"
else
  fail "log before: $(cat "$work/log-before.txt" | tr '\n' '|') after: $(cat "$work/log-after.txt" | tr '\n' '|')"
fi
shot 05-reopened

# The window process killed while connected: the tunnel stays; the next open starts a fresh window.
kill -KILL "$(window_pid)"
wait_until 20 no_window_process || fail "the killed window process is still there"
sleep 2
kill -0 "$app_pid" && core_alive && tray_coloured && pass "killing the window process left the client connected" \
  || fail "killing the window process touched the tunnel"
sni activate "$item"
wait_until 60 has_window || true
wid=$(window_id)
[ -n "$wid" ] && wait_until 60 colour_is "$HILL_X" "$HILL_Y" "$GREEN" && pass "reopened after the kill, still connected" \
  || fail "no connected window after the kill"

# Starting the client again while it runs hidden brings the one window back instead of a second client.
xwin close "$wid"
if ! wait_until 20 map_state_is unmapped; then
  # Seen now and then on a loaded machine right after a reopen; a user would click again.
  echo "note - the first close after the reopen left the window shown; closing again"
  xwin close "$wid"
  wait_until 20 map_state_is unmapped || fail "second close did not hide the window"
fi
set +e
timeout 60 "$run/tovuvpn" >"$work/second.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] && pass "a second start returned at once with code 0" || fail "second start exit code $rc"
wait_until 20 map_state_is viewable && pass "the second start showed the running client's window" \
  || fail "the second start did not show the window"
[ "$(toplevels | wc -l)" -eq 1 ] && pass "still one window" \
  || fail "more than one TovuVPN window: $(for w in $(xdotool search --onlyvisible --name '^TovuVPN$'); do
    echo "[$w pid $(xdotool getwindowpid "$w" 2>/dev/null) $(xwin wmclass "$w") $(xdotool getwindowgeometry "$w" | tr '\n' ' ')]"; done)"

# 종료 while connected: exit code 0 and no core left.
second_core=$(last_standin_pid)
sni click "$item" "종료"
if wait_until 60 gone "$app_pid"; then
  set +e
  wait "$app_pid"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] && pass "종료 ended the process with code 0" || fail "종료 exit code $rc"
else
  fail "종료 did not end the process"
fi
wait_until 20 gone "$second_core" && wait_until 10 no_core \
  && pass "no core left after 종료" || fail "a core is still running after 종료"
wait_until 20 no_window_process && pass "no window process left after 종료" || fail "a window process outlived 종료"
[ "$(notices)" -eq 1 ] && pass "one notification in all: showing the window or 종료 added none" \
  || fail "notifications: $(cat "$work/notices.jsonl")"

# The page's local storage lives in the per-user data directory (so its settings survive a restart).
if grep -rqa "tovu_" "$XDG_DATA_HOME/rav.uzovuda.dazirez/webview" 2>/dev/null; then
  pass "local storage kept under \$XDG_DATA_HOME/rav.uzovuda.dazirez/webview"
else
  fail "no page settings under $XDG_DATA_HOME/rav.uzovuda.dazirez/webview"
fi

# ================================================================================================
# 2. Without a panel: close only minimises (nothing could bring a hidden window back); SIGTERM
#    ends the process with code 0.
# ================================================================================================
kill "$watcher_pid"
wait_until 20 watcher_gone || die "the fake panel did not go away"
start_app app-no-tray
wid=""
wait_until 90 has_window || true
wid=$(window_id)
[ -n "$wid" ] || die "no window on the second start"
wait_until 90 colour_is "$TOP_X" "$TOP_Y" "$CREAM" || fail "second start: page not rendered"
xwin close "$wid"
sleep 3
state=$(xwin mapstate "$wid")
kill -0 "$app_pid" && [ "$state" = viewable ] && pass "without a panel close keeps the window reachable" \
  || fail "without a panel, after close: window $state"
kill -TERM "$app_pid"
if wait_until 60 gone "$app_pid"; then
  set +e
  wait "$app_pid"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] && pass "SIGTERM ended the process with code 0" || fail "SIGTERM exit code $rc"
else
  fail "SIGTERM did not end the process"
fi

# ================================================================================================
# 3. Started hidden (as at login), with a core that fails: only the tray; a tray connect that fails
#    while no window shows gives one notification with the page's failure text.
# ================================================================================================
"$py" "$here/sni.py" watcher "$work/items-hidden.jsonl" >"$work/watcher-hidden.log" 2>&1 &
watcher_pid=$!
pids+=("$watcher_pid")
wait_until 30 watcher_running || die "the fake panel did not start again"
: >"$work/notices.jsonl"
records_before=$(standins)
TOVU_STANDIN_MODE=fatal "$run/tovuvpn" --hidden >"$work/app-hidden.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 30 test -s "$work/items-hidden.jsonl" || die "the hidden start never registered its tray"
item=$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["service"])' "$work/items-hidden.jsonl")
sleep 3
wid=""
[ -z "$(window_id)" ] && no_window_process && pass "--hidden: the tray only, no window and no window process" \
  || fail "--hidden started a window"
# The hidden page may take the first 연결 before its server list is in: then nothing starts, and
# the menu is used again. A core that did start ends the retries, so only one attempt fails.
for attempt in 1 2 3 4; do
  sni click "$item" "연결"
  if wait_until 20 has_standins $((records_before + 1)); then break; fi
done
has_standins $((records_before + 1)) && pass "tray 연결 started the (failing) core with no window" \
  || fail "tray 연결 never started a core"
# The notice tells the failure in words and what to try; the core's own line is in the log.
if wait_until 60 has_notices 1 && notice_is 1 "연결 실패" '^연결 프로그램이 시작하지 못했습니다\. .+'; then
  pass "the failure notified: $(sed -n 1p "$work/notices.jsonl" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["body"])')"
else
  fail "no or wrong failure notification: $(cat "$work/notices.jsonl")"
fi
[ -z "$(window_id)" ] && pass "the window stayed hidden" || fail "a window appeared for the tray connect"
sleep 20  # the failed attempt's health probe gives up in this time and records its own failure
[ "$(notices)" -eq 1 ] && pass "exactly one notification for the failed attempt" \
  || fail "notifications: $(cat "$work/notices.jsonl")"
sni click "$item" "종료"
wait_until 60 gone "$app_pid" && pass "종료 ended the hidden client" || fail "종료 did not end the hidden client"

# ================================================================================================
# 4. Under a real panel: xfce4-panel's system tray (its own StatusNotifierWatcher) shows the icon;
#    a left click on it shows the window, its menu's 연결 connects and the picture turns colour.
# ================================================================================================
kill "$watcher_pid"
wait_until 20 watcher_gone || die "the fake panel did not go away"
xfconfd=/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd
command -v xfce4-panel >/dev/null && [ -x "$xfconfd" ] || die "missing xfce4-panel or xfconfd (scripts/install-deps.sh installs them)"
# One panel along the top holding only the system tray. xfconfd is started here, not by the bus,
# so that it reads this configuration (the bus daemon does not have our XDG_CONFIG_HOME).
channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$channel"
cat >"$channel/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
"$xfconfd" >"$work/xfconfd.log" 2>&1 &
pids+=($!)
xfconf_running() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.xfce.Xfconf | grep -q true; }
wait_until 30 xfconf_running || die "xfconfd did not start"
xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
panel_pid=$!
pids+=("$panel_pid")
wait_until 60 watcher_running && pass "xfce4-panel's system tray hosts StatusNotifierItems" || die "xfce4-panel registered no StatusNotifierWatcher"
PANEL_H=40
panel_shot() { timeout 20 import -window root -crop "${SCREEN_W}x${PANEL_H}+0+0" +repage "$1" 2>/dev/null; }
sleep 2
panel_shot "$work/panel-empty.png"
records_before=$(standins)
"$run/tovuvpn" --hidden >"$work/app-panel.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
icon_shown() { panel_shot "$work/panel.png" && xwin diff "$work/panel-empty.png" "$work/panel.png" >"$work/icon-box"; }
if wait_until 60 icon_shown; then
  read -r ix0 iy0 ix1 iy1 <"$work/icon-box"
  pass "the icon appeared in the panel at $ix0,$iy0-$ix1,$iy1"
else
  die "no icon appeared in the panel"
fi
cp "$work/panel.png" "$artifacts/06-panel-grey.png"
icx=$(((ix0 + ix1) / 2)) icy=$(((iy0 + iy1) / 2))
wid=""
[ -z "$(window_id)" ] || fail "the hidden start showed a window under the panel"
xdotool mousemove "$icx" "$icy" click 1
wait_until 60 has_window && pass "a left click on the panel's icon showed the window" || fail "a left click on the icon showed no window"
wid=$(window_id)
# The menu through the panel: a right click opens it; 열기, then 연결 below the separator.
xdotool mousemove "$icx" "$icy" click 3
sleep 2
timeout 20 import -window root "$artifacts/07-panel-menu.png" 2>/dev/null || true
xdotool key Down Down Return
if wait_until 30 has_standins $((records_before + 1)); then
  pass "the panel's menu: 연결 connected"
else
  # The panel's menu could not be driven from here: the same item, as the panel registered it, over D-Bus.
  item=$(dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems \
    | awk -F'"' '/string "/{print $2; exit}')
  echo "note: the panel's menu did not answer keys; choosing 연결 over D-Bus on the panel's item $item"
  [ -n "$item" ] && sni click "$item" "연결"
  wait_until 30 has_standins $((records_before + 1)) && pass "연결 on the panel's registered item connected (over D-Bus)" \
    || fail "연결 through the panel did not connect"
fi
icon_coloured() { panel_shot "$work/panel.png" && [ "$(xwin coloured "$work/panel.png" "$ix0" "$iy0" "$ix1" "$iy1")" -gt 30 ]; }
wait_until 60 icon_coloured && pass "the panel's picture turned to colour" \
  || fail "the panel's picture stayed grey ($(xwin coloured "$work/panel.png" "$ix0" "$iy0" "$ix1" "$iy1") coloured pixels)"
cp "$work/panel.png" "$artifacts/08-panel-colour.png"
kill -TERM "$app_pid"
wait_until 60 gone "$app_pid" && pass "the client under the panel ended on SIGTERM" || fail "the client under the panel did not end"
kill "$panel_pid" 2>/dev/null || true

# ================================================================================================
# 5. The resident killed outright: its window process goes with it (the socket closes).
# ================================================================================================
start_app app-killed
wait_until 90 has_window || true
wid=$(window_id)
[ -n "$wid" ] && [ -n "$(window_pid)" ] || fail "no window on the third start"
kill -KILL "$app_pid"
wait_until 20 no_window_process && pass "the window process ended with the killed resident" \
  || fail "the window process $(window_pid) outlived the resident"
wid=""

echo
if ((failures)); then
  echo "e2e: $failures check(s) failed; screenshots and logs in $artifacts"
  exit 1
fi
echo "e2e: all checks passed; screenshots in $artifacts"
