#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite (unit, integration, page, application,
# schema, source checks), then the backend's unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset builds nothing else), then a short run of every fuzz
# harness (scripts/fuzz.sh). Any failure, a crash found by a fuzzer included, fails the run.
#   scripts/test.sh [PRESET]   default release; the sanitizer and fuzz passes are skipped for dev
#                              and asan
#   TOVU_FUZZ_SECONDS          fuzzing time of each of the five harnesses, default 25
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-release}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$preset"
cd "$root"
# Two at a time (CI has two cores); tests that start cores take turns through ctest's health_port
# resource lock.
status=0
ctest --preset "$preset" -j 2 || status=$?
if [ "$preset" != dev ] && [ "$preset" != asan ]; then
  bash "$root/scripts/build.sh" asan
  ctest --preset asan -j 2 || status=$?
  # After the suites, so the fuzzers' clang build and runs never compete with timed tests. About
  # two minutes of build on two cores, then the harnesses one after another.
  bash "$root/scripts/fuzz.sh" "${TOVU_FUZZ_SECONDS:-25}" || status=$?
fi
exit "$status"
