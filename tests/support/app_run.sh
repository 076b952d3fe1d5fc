# Sourced by the application suites (tests/e2e, tests/a11y): a scratch folder, the processes to
# stop at the end, and a clean-up that also ends stand-in cores a failed run left behind (by the
# pids they recorded in $work/standin.jsonl), keeping the logs in $artifacts.
#   app_run_setup NAME    sets artifacts (beside the calling script), work, pids; traps EXIT
app_run_setup() {
  artifacts=$here/${2:-artifacts}
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  work=$(mktemp -d "/tmp/tovu-$1.XXXXXX")
  pids=()
  trap app_run_cleanup EXIT
}

app_run_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -s "$work/standin.jsonl" ]; then
    for p in $("$py" -c 'import json,sys; [print(json.loads(l)["pid"]) for l in open(sys.argv[1]) if l.strip()]' "$work/standin.jsonl"); do
      kill -KILL "$p" 2>/dev/null || true
    done
  fi
  cp "$work"/*.log "$artifacts/" 2>/dev/null || true
  rm -rf "$work"
}

# The local service and a copy of the client beside the stand-in core, in $work/run, its
# configuration pointing at the service with no ad link (no browser in a test), and the
# environment that keeps its store and the stand-in's record inside $work. Sets service and run.
# Needs build, root, wait_until and die from the calling script.
app_run_client() {
  "$build/bin/dev-service" --port 0 >"$work/service.out" 2>"$work/service.log" &
  pids+=($!)
  wait_until 30 grep -q '^listening ' "$work/service.out" || die "dev-service did not start"
  service="http://127.0.0.1:$(awk '/^listening /{print $2; exit}' "$work/service.out")"
  run=$work/run
  mkdir -p "$run"
  cp "$build/bin/tovuvpn" "$build/bin/tovuvpn-window" "$run/"
  cp "$build/bin/core-standin" "$run/sing-box-x86_64-unknown-linux-gnu"
  sed -e "s|^api_base_url = .*|api_base_url = \"$service/\"|" \
      -e 's|^direct_link_url = .*|direct_link_url = ""|' \
      "$root/backend/tovu.config.toml" >"$run/tovu.config.toml"
  grep -q "^api_base_url = \"$service/\"" "$run/tovu.config.toml" || die "could not point the configuration at the service"
  export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
  export TOVU_STANDIN_RECORD=$work/standin.jsonl
  export TOVU_AD_DOCUMENT_URL=$service/ads/desktop.json TOVU_IP_LOOKUP_URL=$service/?format=json
}
