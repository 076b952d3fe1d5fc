#!/usr/bin/env bash
# Builds the client and starts it. It builds the client's own programs only (and the stand-ins when
# they are used), never the test suites, and installs only Debian packages, so once they are there
# it runs without a network.
#   scripts/run.sh            the complete flow. When the configured service (`api_base_url` in the
#                             tovu.config.toml beside the client) is a placeholder on a reserved
#                             name, as in the repository, a local service (tools/dev-service) and a
#                             stand-in tunnel core take their places, with a data directory of their
#                             own: server list, connect, tray colour, disconnect. With a real
#                             deployment's configuration the client talks to that service, and the
#                             tunnel core must lie beside it (see the README).
#   scripts/run.sh --offline  the local stand-ins whatever the configuration names
#   scripts/run.sh --build-dir DIR   use an existing build instead of installing and building
# Without a display the client runs on a virtual one (Xvfb); without a session bus it gets its own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

offline=0
build_dir=""
args=("$@")
while (($#)); do
  case "$1" in
    --offline) offline=1 ;;
    --build-dir)
      build_dir=$(cd "${2:?--build-dir needs a directory}" && pwd)
      shift
      ;;
    -h | --help)
      sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument $1 (try --help)" >&2
      exit 2
      ;;
  esac
  shift
done

# Re-run inside a private session bus when there is none: the tray and the single-instance check use it.
if [ -z "$build_dir" ] && [ -z "${TOVU_RUN_DEPS_DONE:-}" ]; then
  bash "$root/scripts/install-deps.sh" --no-node build shell tools
  export TOVU_RUN_DEPS_DONE=1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${TOVU_RUN_NO_BUS:-}" ]; then
  export TOVU_RUN_NO_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "${args[@]}"
fi
build=1
if [ -z "$build_dir" ]; then
  (cd "$root" && cmake --preset release >/dev/null)
  build_dir=$root/build/release
else
  build=0
fi
bin=$build_dir/bin

# The service the client would use: the configuration file beside it, else the built-in copy.
config=$bin/tovu.config.toml
[ -f "$config" ] || config=$root/backend/tovu.config.toml
api=$(sed -n 's/^[[:space:]]*api_base_url[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' "$config" | head -n1)
host=${api#*://}
host=${host%%/*}
host=${host%:*}
host=${host,,}
# Names reserved for documentation and examples, which no deployment can use.
case "$host" in
  "" | example | *.example | *.invalid | *.test | example.com | *.example.com | example.net | \
    *.example.net | example.org | *.example.org | 192.0.2.* | 198.51.100.* | 203.0.113.*)
    placeholder=1 ;;
  *) placeholder=0 ;;
esac
standins=$((offline || placeholder))

if ((build)); then
  targets=(tovu_client)
  if ((standins)); then targets+=(dev-service core-standin); fi
  cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc)"
fi

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${run_dir:-}" ] && rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"${TMPDIR:-/tmp}/tovu-run-display.$$" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 60); do
    [ -s "${TMPDIR:-/tmp}/tovu-run-display.$$" ] && break
    sleep 0.5
  done
  export DISPLAY=":$(head -n1 "${TMPDIR:-/tmp}/tovu-run-display.$$")"
  rm -f "${TMPDIR:-/tmp}/tovu-run-display.$$"
  echo "run.sh: no display; the client runs on the virtual display $DISPLAY"
  echo "        (see it with: DISPLAY=$DISPLAY import -window root shot.png)"
fi

# One client per session: a second start would only bring the running one's window forward.
if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
     --method org.freedesktop.DBus.NameHasOwner rav.uzovuda.dazirez 2>/dev/null | grep -q true; then
  echo "run.sh: a TovuVPN client is already running in this session; quit it from its tray first" >&2
  exit 1
fi

client=$bin/tovuvpn
if ((standins)); then
  for exe in dev-service core-standin; do
    [ -x "$bin/$exe" ] || { echo "run.sh: $bin/$exe is missing; build the $exe target" >&2; exit 1; }
  done
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tovu-offline.XXXXXX")
  "$bin/dev-service" --port 0 >"$run_dir/service.out" 2>"$run_dir/service.log" &
  pids+=($!)
  for _ in $(seq 1 60); do
    grep -q '^listening ' "$run_dir/service.out" 2>/dev/null && break
    sleep 0.5
  done
  port=$(awk '/^listening /{print $2; exit}' "$run_dir/service.out")
  [ -n "$port" ] || { echo "run.sh: dev-service did not start" >&2; exit 1; }
  service="http://127.0.0.1:$port"

  # The client looks for its configuration and the core in its own directory; every program of the
  # client goes there, so they still find each other.
  for exe in tovuvpn tovuvpn-window; do
    if [ -e "$bin/$exe" ]; then cp "$bin/$exe" "$run_dir/"; fi
  done
  cp "$bin/core-standin" "$run_dir/sing-box-x86_64-unknown-linux-gnu"
  sed -e "s|^api_base_url = .*|api_base_url = \"$service/\"|" \
      -e 's|^direct_link_url = .*|direct_link_url = ""|' \
      "$config" >"$run_dir/tovu.config.toml"
  client=$run_dir/tovuvpn
  # Its own store and web storage, so the stand-in identity never mixes with a real one.
  export XDG_DATA_HOME=$run_dir/data XDG_CACHE_HOME=$run_dir/cache
  export TOVU_AD_DOCUMENT_URL=$service/ads/desktop.json TOVU_IP_LOOKUP_URL="$service/?format=json"
  if ((offline)); then
    why="--offline"
  else
    why="the configured service ${host:-(none)} is a placeholder"
  fi
  echo "run.sh: $why: local stand-in service at $service and stand-in tunnel core, in $run_dir"
else
  echo "run.sh: the client talks to the configured service $api"
  core=0
  for c in {"$bin","$bin/binaries"}/{sing-box,sing-box-x86_64-unknown-linux-gnu}; do
    if [ -f "$c" ]; then core=1; fi
  done
  ((core)) || echo "run.sh: no tunnel core beside the client in $bin: connecting fails until one is there (see the README)"
fi

echo "run.sh: starting $client (quit with the tray's 종료 or Ctrl+C)"
"$client" &
app=$!
pids+=("$app")
set +e
wait "$app"
rc=$?
set -e
exit "$rc"
