#!/usr/bin/env bash
# The command line against the real running client (offline: the local service, the stand-in core,
# a private session bus with a fake panel, a virtual display for the hidden window): every
# subcommand and its exit code, a connect that starts the client, the page and the tray following
# it, the last command standing, and the control socket's guard (other users, the network, a
# resident that does not answer).
#   bash tests/cli/run.sh <build-dir>
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ -z "${TOVU_CLI_BUS:-}" ]; then
  export TOVU_CLI_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

py=/usr/bin/python3
e2e=$root/tests/e2e
# shellcheck source=../support/app_run.sh
. "$root/tests/support/app_run.sh"
app_run_setup cli

failures=0
pass() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
die() {
  fail "$*"
  echo "cli: stopping after a failed precondition; logs in $artifacts" >&2
  exit 1
}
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
[ "$(id -u)" = 0 ] || die "needs root (a second user for the socket's guard)"
for bin in tovuvpn tovuvpn-window dev-service core-standin; do
  [ -x "$build/bin/$bin" ] || die "missing $build/bin/$bin: build the project first"
done

APP_ID=rav.uzovuda.dazirez
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 30 test -s "$work/display" || die "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
app_run_client
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11 LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
sock_dir=$XDG_RUNTIME_DIR/$APP_ID
sock=$sock_dir/control.sock
: >"$TOVU_STANDIN_RECORD"

"$py" "$e2e/sni.py" watcher "$work/items.jsonl" >"$work/watcher.log" 2>&1 &
pids+=($!)
watcher_running() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q true; }
wait_until 30 watcher_running || die "the fake panel did not start"

cli() { "$run/tovuvpn" "$@" >"$work/cli.out" 2>"$work/cli.err"; }
# expect CODE STDOUT_REGEX STDERR_REGEX ARGS...: one call's exit code and output ("" = must be empty).
matches() { if [ -z "$2" ]; then [ ! -s "$1" ]; else grep -qE -- "$2" "$1"; fi; }
expect() {
  local code=$1 out=$2 err=$3 rc=0
  shift 3
  cli "$@" || rc=$?
  if [ "$rc" -eq "$code" ] && matches "$work/cli.out" "$out" && matches "$work/cli.err" "$err"; then
    pass "tovuvpn $*: exit $code"
  else
    fail "tovuvpn $*: exit $rc (want $code), out '$(head -c 400 "$work/cli.out")', err '$(head -c 400 "$work/cli.err")'"
  fi
}
json_is() {  # json_is PYTHON_EXPR: evaluated with j = the JSON on cli.out
  "$py" -c 'import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' "$work/cli.out" "$1"
}
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what (out '$(head -c 400 "$work/cli.out")')"; fi
}
resident_pid() { pgrep -f "^$run/tovuvpn --hidden" | head -n1; }
status_is() { cli status --json && json_is "j['state'] == '$1'"; }

# ---- usage, and no client running ------------------------------------------------------------------
expect 0 '^Usage: tovuvpn status' '' status --help
expect 0 '사용법: tovuvpn connect' '' connect -h
expect 0 '^  status \[--json\]' '' --help
expect 2 '' "unknown option '--frob'" status --frob
expect 2 '' "unexpected argument 'b'" connect a b
expect 2 '' "'x' is not a number" log -n x
expect 2 '' "unexpected argument 'now'" disconnect now
expect 2 '' "unexpected argument 'frobnicate'" frobnicate
for sub in status disconnect servers log test; do
  expect 3 '' 'no TovuVPN client is running' "$sub"
done

# Another user's file where the socket goes: refused by name, never talked to.
mkdir -m 0700 "$sock_dir"
: >"$sock"
chown nobody "$sock"
expect 1 '' 'control.sock belongs to another user' status
rm -f "$sock"
chown nobody "$sock_dir"
expect 1 '' "$APP_ID belongs to another user" status
chown root "$sock_dir"
chmod 0755 "$sock_dir"
expect 1 '' 'is open to other users' status
rm -rf "$sock_dir"

# ---- a connect with no client running starts it hidden, through the page --------------------------
expect 0 '^connected: 도쿄 1 \(jp-tokyo-1, JP\)$' '' connect
pid=$(resident_pid)
[ -n "$pid" ] && pass "the connect started the client hidden (pid $pid)" || die "no client started by the connect"
pids+=("$pid")
item=$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["service"])' "$work/items.jsonl")
tray_coloured() { "$py" "$e2e/sni.py" props "$item" | "$py" -c 'import json,sys; p=json.load(sys.stdin); sys.exit(0 if p["IconPixmap"][-1]["coloured"] > 100 else 1)'; }
tray_grey() { "$py" "$e2e/sni.py" props "$item" | "$py" -c 'import json,sys; p=json.load(sys.stdin); sys.exit(0 if p["IconPixmap"] and all(i["coloured"] == 0 for i in p["IconPixmap"]) else 1)'; }
wait_until 20 tray_coloured && pass "the tray follows the connect: colour" || fail "the tray stayed grey after the connect"
expect 0 '연결 시도\(트레이\): 도쿄 1' '' log
pass "the page made the connect (its own log line)"

st_dir=$(stat -c '%a %U' "$sock_dir") st_sock=$(stat -c '%a %U %F' "$sock")
[ "$st_dir" = "700 root" ] && [ "$st_sock" = "600 root socket" ] \
  && pass "the socket's folder is 0700 and the socket 0600, both the user's" || fail "folder '$st_dir', socket '$st_sock'"

expect 0 . '' status --json
check "status --json while connected" json_is "j['state'] == 'connected' and j['server'] == {'id': 'jp-tokyo-1', 'name': '도쿄 1', 'country_code': 'JP'} and isinstance(j['since'], int) and j['reason'] is None and j['reconnecting'] is False and j['window'] is False"
expect 0 '^connected: 도쿄 1 \(jp-tokyo-1, JP\), since [0-9-]+ [0-9:]+, window closed$' '' status

expect 0 '^\* jp-tokyo-1 ' '' servers
check "servers: four, free and premium, the unusable one marked" \
  grep -qE '^  us-la-1 +로스앤젤레스 1 +US +60%  premium$' "$work/cli.out"
grep -q 'kr-seoul-2.*(unusable)' "$work/cli.out" && pass "servers: the one without credentials is unusable" || fail "servers: kr-seoul-2 not marked"
expect 0 . '' servers --json
check "servers --json: four, credentials left out, auto is the least loaded usable one" \
  json_is "len(j) == 4 and [s['id'] for s in j if s['auto']] == ['jp-tokyo-1'] and all('credentials' not in s for s in j) and [s['usable'] for s in j] == [True, True, True, False]"

# ---- by name, by id, wrong names ---------------------------------------------------------------------
expect 0 '^connected: 서울 1 \(kr-seoul-1, KR\)$' '' connect '서울 1'
expect 0 '^connected: 로스앤젤레스 1 \(us-la-1, US\)$' '' connect us-la-1
expect 0 '^connected: 로스앤젤레스 1' '' connect 로스앤   # a unique part of a name
expect 1 '' "more than one server matches '서울'" connect 서울
grep -q 'kr-seoul-2' "$work/cli.err" && pass "the ambiguous name lists its candidates" || fail "no candidates listed"
expect 1 '' "no server matches 'atlantis'" connect atlantis
grep -q 'jp-tokyo-1' "$work/cli.err" && pass "an unknown name lists the servers" || fail "no servers listed"
expect 1 '' 'cannot be used' connect kr-seoul-2
expect 0 '^connected: 로스앤젤레스 1' '' status

expect 0 . '' log -n 3
lines=$(grep -cE '^\[[0-9-]+ [0-9:]+\] ' "$work/cli.out" || true)
[ "$lines" = 3 ] && [ "$(wc -l <"$work/cli.out")" = 3 ] && pass "log -n 3: three timed lines" || fail "log -n 3 gave $(wc -l <"$work/cli.out") lines"
expect 0 . '' test --json
check "test --json: an address" json_is "isinstance(j['ip'], str) and j['ip'] != '' and 'via_vpn' in j"

# follow: a line made after it started shows up.
"$run/tovuvpn" log --follow -n 0 >"$work/follow.out" 2>&1 &
follow=$!
pids+=("$follow")
sleep 1
cli disconnect || true
wait_until 20 grep -q . "$work/follow.out" && pass "log --follow prints new lines" || fail "log --follow printed nothing"
kill "$follow" 2>/dev/null || true

expect 0 '^disconnected$' '' disconnect
expect 0 '^idle' '' status
wait_until 20 tray_grey && pass "the tray follows the disconnect: grey" || fail "the tray stayed coloured"

# ---- the last command stands ---------------------------------------------------------------------
expect 0 '^connecting$' '' connect --no-wait jp-tokyo-1
expect 0 '^disconnected$' '' disconnect
sleep 3
status_is idle && pass "a connect then a disconnect at once: idle" || fail "after connect+disconnect: $(cat "$work/cli.out")"
cli disconnect &
bg=$!
cli connect --no-wait kr-seoul-1 || true
wait "$bg" || true
wait_until 30 status_is connected && json_is "j['server']['id'] == 'kr-seoul-1'" \
  && pass "a disconnect then a connect: connected to the later one's server" || fail "after disconnect+connect: $(cat "$work/cli.out")"

# ---- the socket's guard ----------------------------------------------------------------------------
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
probe='import socket,sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("refused:", e.strerror); sys.exit(0)
try:
    s.sendall(b"{\"id\":1,\"cmd\":\"get_state\"}\n")
    data = s.recv(100)
except socket.timeout:
    data = b"timeout"
except OSError:
    data = b""
print("answered" if data and data != b"timeout" else "closed" if not data else "timeout")'
out=$(as_nobody "$py" -c "$probe" "$sock")
[[ "$out" == refused:* ]] && pass "another user cannot reach the socket ($out)" || fail "another user: $out"
# Even with the folder and socket opened up, the peer check refuses the other uid.
chmod o+x "$work" "$XDG_RUNTIME_DIR" "$sock_dir"
chmod 0777 "$sock"
out=$(as_nobody "$py" -c "$probe" "$sock")
chmod o-x "$work" "$XDG_RUNTIME_DIR"
chmod 0700 "$sock_dir"
chmod 0600 "$sock"
[ "$out" = closed ] && pass "the resident closes on another uid without an answer" || fail "another uid got: $out"
out=$("$py" -c "$probe" "$sock")
[ "$out" = answered ] && pass "the user's own process is answered" || fail "own process: $out"
# Only a path in the user's folder: no network socket, no abstract name (those follow the network namespace).
inet=$(ss -H -tuanp 2>/dev/null | grep -c "pid=$pid," || true)
abstract=$(ss -H -xlp 2>/dev/null | grep "pid=$pid," | grep -c ' @' || true)
ss -H -xlp | grep "pid=$pid," | grep -qF "$sock" && [ "$inet" = 0 ] && [ "$abstract" = 0 ] \
  && pass "the control socket is a path socket only; the resident has no network socket" \
  || fail "resident sockets: inet $inet, abstract $abstract"

# A resident that does not answer: bounded, not hung.
kill -STOP "$pid"
start=$SECONDS
expect 1 '' 'did not answer within' status
kill -CONT "$pid"
((SECONDS - start < 40)) && pass "a stopped resident costs a bounded wait ($((SECONDS - start)) s)" || fail "waited $((SECONDS - start)) s"

# Quitting removes the socket: no client running again.
kill -TERM "$pid"
wait_until 20 test ! -e "$sock" && pass "quitting removes the socket" || fail "the socket outlived the client"
expect 3 '' 'no TovuVPN client is running' status

if ((failures)); then
  echo "cli: $failures failure(s); logs in $artifacts"
  exit 1
fi
echo "cli: all passed"
