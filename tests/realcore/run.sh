#!/usr/bin/env bash
# The realcore suite: the client with the real tunnel core against real servers, in a lab of network
# namespaces (lab.py), inside a private mount, network and PID namespace of its own.
#   bash tests/realcore/run.sh <build-dir> [unittest arguments...]
# It fails, with one line saying why, where the lab cannot run: it needs root (network namespaces,
# a TUN device) and Go to build the core (scripts/build-core.sh, cached after the first build).
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "realcore: cannot run: the lab needs root (network namespaces and a TUN device)" >&2
  exit 1
fi
if [ ! -c /dev/net/tun ]; then
  echo "realcore: cannot run: this machine has no /dev/net/tun" >&2
  exit 1
fi
for tool in ip ss getent setpriv unshare; do
  command -v "$tool" >/dev/null || { echo "realcore: cannot run: missing $tool" >&2; exit 1; }
done
core=$(bash "$root/scripts/build-core.sh") || { echo "realcore: cannot run: the real core did not build" >&2; exit 1; }

export TOVU_REAL_CORE=$core TOVU_BUILD_DIR=$build PYTHONDONTWRITEBYTECODE=1
cd "$here"
exec unshare --mount --net --pid --fork --mount-proc --propagation private -- \
  python3 -m unittest "${@:-test_realcore}"
