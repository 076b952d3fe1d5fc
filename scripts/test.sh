#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite (unit, integration, page, application,
# schema, source checks), then the backend's unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset builds nothing else). With the release preset the
# Windows cross build comes first: its suites run under Wine, and the release tests drive its
# tovu-headless.exe (label windows), all in one Wine prefix made fresh for the run.
#   scripts/test.sh [PRESET]   default release; the sanitizer pass is skipped for dev, which has it
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-release}
bash "$root/scripts/install-deps.sh"
cd "$root"
status=0
if [ "$preset" = release ]; then
  wine_dir=$(mktemp -d)
  export WINEPREFIX=$wine_dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$wine_dir"' EXIT
  start=$SECONDS
  bash "$root/scripts/build.sh" windows
  wineboot -i >/dev/null 2>&1
  ctest --preset windows -j 2 || status=$?
  echo "test.sh: Windows build and suites under Wine took $((SECONDS - start)) s"
fi
bash "$root/scripts/build.sh" "$preset"
# Two at a time (CI has two cores); tests that start cores take turns through ctest's health_port
# resource lock.
ctest --preset "$preset" -j 2 || status=$?
if [ "$preset" != dev ] && [ "$preset" != asan ]; then
  bash "$root/scripts/build.sh" asan
  ctest --preset asan -j 2 || status=$?
fi
exit "$status"
