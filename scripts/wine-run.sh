#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: quietly, without the Mono and Gecko
# install prompts, in $WINEPREFIX (scripts/test.sh makes a fresh one per run) or else in
# build/wineprefix, which is created on first use.
#   scripts/wine-run.sh PROGRAM.exe [ARG...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Several tests may start at once: one of them creates the prefix, the others wait for it.
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
