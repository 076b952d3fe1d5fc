#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite (unit, integration, page, application,
# schema, source checks), then the backend's unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset builds nothing else), then a short run of every fuzz
# harness (scripts/fuzz.sh). With the release preset the Windows cross build comes first: its
# suites run under Wine, and the release tests drive its tovu-headless.exe (label windows), all in
# one Wine prefix made fresh for the run. Any failure, a crash found by a fuzzer included, fails
# the run.
#   scripts/test.sh [PRESET]   default release; the sanitizer and fuzz passes are skipped for dev
#                              and asan
#   TOVU_FUZZ_SECONDS          fuzzing time of each of the five harnesses, default 25
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-release}
bash "$root/scripts/install-deps.sh"
cd "$root"
status=0
if [ "$preset" = release ]; then
  wine_dir=$(mktemp -d)
  export WINEPREFIX=$wine_dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  # A display of its own for Wine, so its desktop has a system tray for the tray's suite.
  Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$wine_dir/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'wineserver -k >/dev/null 2>&1 || true; kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$wine_dir"' EXIT
  for _ in $(seq 100); do [ -s "$wine_dir/display" ] && break; sleep 0.1; done
  TOVU_WINE_DISPLAY=:$(head -n1 "$wine_dir/display")
  export TOVU_WINE_DISPLAY
  start=$SECONDS
  bash "$root/scripts/build.sh" windows
  DISPLAY=$TOVU_WINE_DISPLAY wineboot -i >/dev/null 2>&1
  # Let the new prefix settle: right after its first boot the service manager is still busy and
  # the Task Scheduler cannot start.
  wineserver -w
  ctest --preset windows -j 2 || status=$?
  echo "test.sh: Windows build and suites under Wine took $((SECONDS - start)) s"
fi
bash "$root/scripts/build.sh" "$preset"
# The real tunnel core for the realcore suite: built from its Go module once, then taken from the
# cache (scripts/build-core.sh), so its build time shows apart from the suites'.
start=$SECONDS
bash "$root/scripts/build-core.sh" >/dev/null || status=$?
echo "test.sh: the real tunnel core took $((SECONDS - start)) s (cached after the first build)"
# Two at a time (CI has two cores); tests that start cores take turns through ctest's health_port
# resource lock.
ctest --preset "$preset" -j 2 || status=$?
if [ "$preset" != dev ] && [ "$preset" != asan ]; then
  bash "$root/scripts/build.sh" asan
  ctest --preset asan -j 2 || status=$?
  # After the suites, so the fuzzers' clang build and runs never compete with timed tests. About
  # two minutes of build on two cores, then the harnesses one after another.
  bash "$root/scripts/fuzz.sh" "${TOVU_FUZZ_SECONDS:-25}" || status=$?
fi
exit "$status"
