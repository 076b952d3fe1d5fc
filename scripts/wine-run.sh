#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: quietly, without the Mono and Gecko
# install prompts, in $WINEPREFIX (scripts/test.sh makes a fresh one per run) or else in
# build/wineprefix, which is created on first use.
#   scripts/wine-run.sh [--capture] PROGRAM.exe [ARG...]
# --capture (how ctest runs the Windows suites) hands on the program's output once it has ended.
# Wine's server and background programs start with whichever Wine program comes first and inherit
# its output: given ctest's pipe, they would hold it open, and the test would not end until they do.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
# scripts/test.sh runs Wine on an Xvfb display of its own (its desktop then has a system tray).
if [ -n "${TOVU_WINE_DISPLAY:-}" ]; then export DISPLAY=$TOVU_WINE_DISPLAY; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Several tests may start at once: one of them creates the prefix, the others wait for it.
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1 && wineserver -w; }
  ) 9>"$WINEPREFIX.lock"
fi
if [ "${1:-}" = --capture ]; then
  shift
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  status=0
  wine "$@" >"$out" 2>&1 </dev/null || status=$?
  cat "$out"
  exit "$status"
fi
exec wine "$@"
