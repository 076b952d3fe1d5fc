#!/usr/bin/env bash
# The real tunnel in the lab: connect, disconnect and switch times, TCP throughput through the
# tunnel against the direct path, and the memory of the backend plus the core while connected;
# with --part watch, what the watch over a connected tunnel costs and how soon it notices; with
# --part service, a connect through the tunnel service against the child start, the service's
# memory, and (--deb FILE) the package's installed size.
#   bash bench/tunnel/run.sh <build-dir> [--runs N] [--part tunnel|watch|service] [--deb FILE]
# Root, like the realcore suite whose lab it uses; installs iperf3 (bench/deps.apt) when missing.
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir> [--runs N]}" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "tunnel bench: needs root (network namespaces, a TUN device)" >&2; exit 1; }
command -v iperf3 >/dev/null || apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
core=$(bash "$root/scripts/build-core.sh")
export TOVU_REAL_CORE=$core TOVU_BUILD_DIR=$build PYTHONDONTWRITEBYTECODE=1
exec unshare --mount --net --pid --fork --mount-proc --propagation private -- \
  python3 "$here/tunnel_bench.py" "$@"
