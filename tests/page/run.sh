#!/usr/bin/env bash
# Runs the page tests with a faked host bridge in both engines: headless Chromium, then
# WebKitGTK 4.1 (the application's engine) through WebKitWebDriver on a virtual display.
# Usage: bash tests/page/run.sh [build-dir]   (the build directory is not needed here)
#   PAGE_ENGINES="chromium webkit" picks the engines; node test files may follow the build dir.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"
[ $# -gt 0 ] && shift
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(./*.test.mjs)
engines=${PAGE_ENGINES:-chromium webkit}

chromium=${CHROMIUM_PATH:-/usr/bin/chromium}
for engine in $engines; do
  case $engine in
    chromium) need=("$chromium") ;;
    webkit) need=(/usr/bin/WebKitWebDriver /usr/bin/Xvfb) ;;
    *) echo "page tests: unknown engine $engine" >&2; exit 1 ;;
  esac
  for f in "${need[@]}"; do
    if [ ! -x "$f" ]; then
      echo "page tests: $f not found (scripts/install-deps.sh installs it)" >&2
      exit 1
    fi
  done
done
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/selenium-webdriver ] ||
  [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "page tests: installing Node packages from the lock file"
  npm ci --no-audit --no-fund --loglevel=error
fi

mkdir -p artifacts
# Regenerated below; stale pictures from an older run would only mislead.
rm -f artifacts/*.png

xvfb_pid=""
work=$(mktemp -d /tmp/tovu-page.XXXXXX)
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_display() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.2
  done
  if [ ! -s "$work/display" ]; then
    echo "page tests: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
}

status=0
failed=()
for engine in $engines; do
  echo "page tests: $engine"
  if [ "$engine" = webkit ] && [ -z "$xvfb_pid" ]; then start_display; fi
  if ! PAGE_ENGINE=$engine node --test --test-concurrency=1 --test-reporter=spec "${files[@]}"; then
    status=1
    failed+=("$engine")
  fi
done

shots=$(find artifacts -name '*.png' | wc -l)
echo "page tests: screenshots saved in $here/artifacts ($shots files)"
if [ "$status" -ne 0 ]; then
  echo "page tests: FAILED in ${failed[*]}" >&2
else
  echo "page tests: all passed in $engines"
fi
exit "$status"
