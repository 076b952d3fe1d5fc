#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite (unit, integration, page, application,
# schema, source checks), then the backend's unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset builds nothing else).
#   scripts/test.sh [PRESET]   default release; the sanitizer pass is skipped for dev, which has it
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
fi
exit "$status"
