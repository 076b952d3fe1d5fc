#!/usr/bin/env bash
# Installs every Debian package the project needs (lists in scripts/deps/*.apt, one name a line)
# and the Node packages of the browser tests. Safe to run again: it skips what is already there.
#   scripts/install-deps.sh [--no-node] [LIST...]
#     --no-node  the Debian packages only, no npm registry
#     LIST       names of lists in scripts/deps (build, shell, ...) instead of all of them
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
node=1
lists=()
for arg in "$@"; do
  case "$arg" in
    --no-node) node=0 ;;
    -*)
      echo "install-deps.sh: unknown option $arg" >&2
      exit 2
      ;;
    *)
      [ -f "$here/deps/$arg.apt" ] || { echo "install-deps.sh: no list scripts/deps/$arg.apt" >&2; exit 2; }
      lists+=("$here/deps/$arg.apt")
      ;;
  esac
done
((${#lists[@]})) || lists=("$here"/deps/*.apt)

mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# The machine image may bring its own Node.js; only fall back to Debian's when there is none.
((node == 0)) || command -v npm >/dev/null 2>&1 || wanted+=(nodejs npm)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages for the browser tests, exactly as the lock file pins them.
((node)) || exit 0
for dir in "$root"/tests/page "$root"/tests/schema; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
