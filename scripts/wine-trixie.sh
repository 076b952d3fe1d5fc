#!/usr/bin/env bash
# Runs a Windows program under Debian 13's Wine (10), which runs Go programs and so the shipped
# tunnel core, where Debian 12's Wine 8 cannot (no bcryptprimitives.dll). The Wine comes in a
# debootstrap chroot made on first use and cached; the run gets a private mount namespace with the
# given folders bound in at the same paths (Wine's Z: drive), and a Wine prefix of its own. Root
# only, as CI runs.
#   scripts/wine-trixie.sh [--bind DIR]... PROGRAM.exe [ARG...]
#   TOVU_WINE_TRIXIE   chroot folder (default: $XDG_CACHE_HOME/tovuvpn/wine-trixie or ~/.cache/...)
#   TOVU_WINE_TRIXIE_PREFIX   a folder to keep the Wine prefix in across runs (default: a new one
#                             each run, removed after it)
set -euo pipefail
binds=()
while [ "${1:-}" = --bind ]; do
  binds+=("$(realpath "${2:?--bind needs a folder}")")
  shift 2
done
[ $# -ge 1 ] || { echo "usage: wine-trixie.sh [--bind DIR]... PROGRAM.exe [ARG...]" >&2; exit 2; }
root=${TOVU_WINE_TRIXIE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovuvpn/wine-trixie}
if [ ! -f "$root/.complete" ]; then
  command -v debootstrap >/dev/null || { echo "wine-trixie.sh: debootstrap is missing" >&2; exit 1; }
  mkdir -p "$(dirname "$root")"
  (
    flock 9
    if [ ! -f "$root/.complete" ]; then
      rm -rf "$root"
      start=$SECONDS
      # The same Debian archive the machine's own packages come from.
      mirror=$({ sed -n 's/^URIs: *//p; s/^deb \(\[[^]]*\] \)\?\(http[^ ]*\) .*/\2/p' \
        /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null || true; } |
        awk '!/security/ && m == "" { m = $1 } END { print m }')
      debootstrap --variant=minbase --include=wine64,wine trixie "$root" "${mirror:-}" >&2
      touch "$root/.complete"
      echo "wine-trixie.sh: made the chroot in $((SECONDS - start)) s" >&2
    fi
  ) 9>"$root.lock"
fi
if [ -n "${TOVU_WINE_TRIXIE_PREFIX:-}" ]; then
  mkdir -p "$TOVU_WINE_TRIXIE_PREFIX"
  prefix=$(realpath "$TOVU_WINE_TRIXIE_PREFIX")
else
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
fi
binds+=("$prefix")
unshare --mount --fork bash -c '
  set -euo pipefail
  root=$1 prefix=$2
  shift 2
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  while [ "$1" != -- ]; do
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    shift
  done
  shift
  exec chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root WINEPREFIX="$prefix/wine" WINEDEBUG=-all \
    WINEDLLOVERRIDES=mscoree,mshtml= wine "$@"
' wine-trixie "$root" "$prefix" "${binds[@]}" -- "$@"
