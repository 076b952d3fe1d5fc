#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite (unit, integration, page, application,
# schema, source checks).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-release}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$preset"
cd "$root"
# Two at a time (CI has two cores); tests that start cores take turns through ctest's health_port
# resource lock.
ctest --preset "$preset" -j 2
