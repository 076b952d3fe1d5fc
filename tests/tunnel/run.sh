#!/usr/bin/env bash
# The tunnel service's suite: tovuvpn-tunnel as a non-root user with only CAP_NET_ADMIN, with the
# stand-in core, callers of several users and a stand-in login manager on a private bus, all in a
# private PID, mount and network namespace (so the core's proxy port and the ip rules are its own).
#   bash tests/tunnel/run.sh <build-dir> [unittest arguments...]
# It needs root (namespaces, other users' ids); elsewhere it fails with one line saying so.
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel: cannot run: the suite needs root (namespaces, callers of other users)" >&2
  exit 1
fi
for tool in ip nft setpriv unshare dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "tunnel: cannot run: missing $tool" >&2; exit 1; }
done
# Debian's Python, which has python3-dbus, and which every user may run.
py=/usr/bin/python3
"$py" -c 'import dbus, gi' 2>/dev/null || { echo "tunnel: cannot run: python3-dbus or python3-gi missing" >&2; exit 1; }
for program in tovuvpn-tunnel core-standin; do
  [ -x "$build/bin/$program" ] || { echo "tunnel: cannot run: $build/bin/$program not built" >&2; exit 1; }
done

export TOVU_BUILD_DIR=$build PYTHONDONTWRITEBYTECODE=1 TOVU_PYTHON=$py
cd "$here"
exec unshare --mount --net --pid --fork --mount-proc --propagation private -- \
  "$py" -m unittest "${@:-test_tunnel}"
