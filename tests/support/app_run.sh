# Sourced by the application suites (tests/e2e, tests/a11y): a scratch folder, the processes to
# stop at the end, and a clean-up that also ends stand-in cores a failed run left behind (by the
# pids they recorded in $work/standin.jsonl), keeping the logs in $artifacts.
#   app_run_setup NAME    sets artifacts (beside the calling script), work, pids; traps EXIT
app_run_setup() {
  artifacts=$here/artifacts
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
