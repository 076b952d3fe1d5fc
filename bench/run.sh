#!/usr/bin/env bash
# What the client costs, side by side with the floor of a webview client (a bare WebKitGTK window
# showing the same page, untuned and with the client's WebKit settings) and a peer VPN client
# (Debian's riseup-vpn, a Qt program), in one run on one virtual display. For the client: memory
# with the window open, hidden inside the grace period and closed after it (the resident alone),
# first paint at start and on reopen from the tray inside and after the grace period, and the
# resident's idle CPU. Nothing reaches the Internet: the client talks to the local dev-service and
# the peer runs in a network namespace of its own with no network. Not part of the test suite.
#   bash bench/run.sh <build-dir>
# BENCH_RUNS=3 runs per subject (interleaved), BENCH_IDLE=20 s before a memory reading,
# BENCH_CPU=60 s of idle CPU, BENCH_GRACE_MS=5000 (the client's grace period for this run),
# BENCH_ONLY=client|bare|peer one subject only, BENCH_SETTINGS=1 also measures each of the
# client's WebKit settings alone on the bare window.
# Results: printed, and kept in bench/results/.
set -euo pipefail

build=$(cd "${1:?usage: bench/run.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${BENCH_RUNS:-3}
idle=${BENCH_IDLE:-20}
cpu=${BENCH_CPU:-60}
grace_ms=${BENCH_GRACE_MS:-5000}

# A private session bus: the tray registers with a fake panel on it, never with a real desktop.
if [ -z "${TOVU_BENCH_BUS:-}" ]; then
  export TOVU_BENCH_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

py=/usr/bin/python3 # Debian's, which has the dbus and Xlib modules
for bin in tovuvpn tovuvpn-window dev-service; do
  [ -x "$build/bin/$bin" ] || { echo "bench: missing $build/bin/$bin: build it first" >&2; exit 1; }
done
# The peer is only needed here, so it is not in the project's install lists.
if ! command -v riseup-vpn >/dev/null; then
  mapfile -t pkgs < <(sed 's/#.*//' "$here/deps.apt" | tr -s ' \t' '\n' | sed '/^$/d')
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
fi

work=$(mktemp -d /tmp/tovu-bench.XXXXXX)
chmod 0711 "$work" # the peer runs as another user and needs to reach its home below
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
results=$here/results
mkdir -p "$results"
out=$results/$(date +%Y%m%d-%H%M%S).jsonl

cc -O2 "$here/bare_webview.c" -o "$work/bare-webview" $(pkg-config --cflags --libs webkit2gtk-4.1)

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 60); do [ -s "$work/display" ] && break; sleep 0.5; done
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11

# A panel (fake StatusNotifierWatcher): without one the client minimises instead of hiding, and
# there is no tray to reopen it from.
"$py" "$root/tests/e2e/sni.py" watcher "$work/items.jsonl" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 60); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
  sleep 0.5
done

"$build/bin/dev-service" --port 0 >"$work/service.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 60); do grep -q '^listening ' "$work/service.out" && break; sleep 0.5; done
service="http://127.0.0.1:$(awk '/^listening /{print $2; exit}' "$work/service.out")"
mkdir -p "$work/client"
cp "$build/bin/tovuvpn" "$build/bin/tovuvpn-window" "$work/client/"
sed -e "s|^api_base_url = .*|api_base_url = \"$service/\"|" -e 's|^direct_link_url = .*|direct_link_url = ""|' \
  "$root/backend/tovu.config.toml" >"$work/client/tovu.config.toml"
export TOVU_AD_DOCUMENT_URL=$service/ads/desktop.json TOVU_IP_LOOKUP_URL=$service/?format=json
export TOVU_WINDOW_GRACE_MS=$grace_ms

# Each program starts from empty data, cache and runtime directories (a first start).
fresh_home() {
  rm -rf "$work/home"
  mkdir -p "$work/home/tmp" "$work/home/runtime"
  chmod 0777 "$work/home" "$work/home/tmp"
  chmod 0700 "$work/home/runtime"
}
in_home() {
  HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
    XDG_CONFIG_HOME=$work/home/config "$@"
}
measure_client() { # measure_client LABEL
  fresh_home
  in_home "$py" "$here/measure.py" client "$1" "$idle" "$cpu" "$((grace_ms / 1000))" "$work/items.jsonl" \
    "$work/client/tovuvpn" | tee -a "$out"
}
measure_app() { # measure_app LABEL CPU_S COMMAND...
  local label=$1 cpu_s=$2
  shift 2
  fresh_home
  in_home "$py" "$here/measure.py" app "$label" "$idle" "$cpu_s" "$@" | tee -a "$out"
}
# The peer refuses to run as root: a normal user with a session bus of its own (the bench's bus
# belongs to root), no network at all, its temporary and runtime files in its own home.
peer() { # peer LABEL IDLE_S CPU_S
  chown nobody "$work/home/runtime"
  "$py" "$here/measure.py" app "$1" "$2" "$3" unshare -n runuser -u nobody -- dbus-run-session -- \
    env HOME="$work/home" TMPDIR="$work/home/tmp" XDG_RUNTIME_DIR="$work/home/runtime" riseup-vpn
}
# It also needs a polkit agent, which it looks for by process name and otherwise launches; the
# real one ends at once here (no system bus, no polkit daemon) and the peer then never leaves its
# splash screen. A desktop session runs one outside the program: a stand-in by that name, idle,
# outside the measured tree.
cp "$(command -v sleep)" "$work/lxpolkit"
"$work/lxpolkit" infinity &
pids+=($!)
# On its very first start the peer turns the VPN on by itself and, with no network, never leaves
# its splash screen. Measured starts are its next ones: a copy of the home its first start left
# behind (the user quit it, so it remembers the VPN as stopped), as with the client disconnected.
measure_peer() { # measure_peer LABEL
  rm -rf "$work/home"
  cp -a "$work/peer-home" "$work/home"
  rm -rf "$work/home/tmp/"* "$work/home/runtime/"*
  peer "$1" "$idle" "$cpu" | tee -a "$out"
}

page="file://$root/page/index.html"
tuned=(--set hardware-acceleration-policy=never --cache-model document-viewer --set enable-page-cache=false
  --set enable-webgl=false --set enable-webaudio=false --set enable-media=false --set enable-media-stream=false
  --set enable-mediasource=false)
echo "bench: $runs runs, idle ${idle}s before memory readings, CPU over ${cpu}s, grace ${grace_ms} ms; results in $out"
echo "bench: load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# Discarded first starts: D-Bus services started on demand and cold disk caches would otherwise be
# charged to whichever program happens to run first.
fresh_home
in_home "$py" "$here/measure.py" app warm-up 0 0 "$work/client/tovuvpn" >/dev/null
fresh_home
peer warm-up 0 0 >/dev/null
mv "$work/home" "$work/peer-home"

# BENCH_ONLY=client (or bare, peer) measures one subject, e.g. to look into one figure.
only=${BENCH_ONLY:-}
for run in $(seq 1 "$runs"); do
  echo "bench: run $run of $runs (load $(cut -d' ' -f1 /proc/loadavg))"
  if [ -z "$only" ] || [ "$only" = client ]; then measure_client client; fi
  if [ -z "$only" ] || [ "$only" = bare ]; then
    measure_app bare 0 "$work/bare-webview" "$page"
    measure_app bare+tuned 0 "$work/bare-webview" "$page" "${tuned[@]}"
  fi
  if [ -z "$only" ] || [ "$only" = peer ]; then measure_peer riseup-vpn; fi
  if [ "${BENCH_SETTINGS:-0}" = 1 ]; then
    # The client's WebKit settings, one at a time on the bare window.
    measure_app bare+hw-accel-never 0 "$work/bare-webview" "$page" --set hardware-acceleration-policy=never
    measure_app bare+document-viewer-cache 0 "$work/bare-webview" "$page" --cache-model document-viewer
    measure_app bare+no-page-cache 0 "$work/bare-webview" "$page" --set enable-page-cache=false
    measure_app bare+no-media 0 "$work/bare-webview" "$page" --set enable-webgl=false --set enable-webaudio=false \
      --set enable-media=false --set enable-media-stream=false --set enable-mediasource=false
  fi
done
echo "bench: load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

"$py" "$here/summary.py" "$out" "$cpu" "$grace_ms"
