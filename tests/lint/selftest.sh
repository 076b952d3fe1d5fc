#!/usr/bin/env bash
# The source checks run against small made-up trees: each must flag what it exists to flag and
# pass what is allowed, so a broken pattern cannot turn a check into one that always passes.
#   bash tests/lint/selftest.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
boundaries=$root/scripts/check-boundaries.sh
format=$root/scripts/check-format.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-lint-selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}

# tree NAME: a fresh minimal backend/src with a dispatcher and one clean domain module.
tree() {
  local t=$work/$1
  mkdir -p "$t/backend/src/platform"
  printf '#pragma once\n#include "app.hpp"\n' >"$t/backend/src/commands.hpp"
  printf '#pragma once\n#include <string>\n' >"$t/backend/src/auth.hpp"
  printf '#include "auth.hpp"\n#include "commands.hpp"\n' >"$t/backend/src/commands.cpp"
  echo "$t"
}

# expect_boundaries TREE WANT_RC [TEXT]: the check's exit code, and TEXT among its output.
expect_boundaries() {
  local t=$1 want=$2 text=${3:-} out rc=0
  out=$(bash "$boundaries" "$t" 2>&1) || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$(basename "$t"): check-boundaries exit $rc, want $want"$'\n'"$out"
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    fail "$(basename "$t"): output lacks '$text'"$'\n'"$out"
  else
    echo "ok   - $(basename "$t"): check-boundaries exit $rc"
  fi
}

t=$(tree clean)
# Allowed: a source file or the aggregate header using the dispatcher; a commented-out include;
# names that merely start like a toolkit's.
printf '#include "commands.hpp"\n' >>"$t/backend/src/auth.cpp"
printf '#pragma once\n#include "commands.hpp"\n#include "auth.hpp"\n' >"$t/backend/src/backend.hpp"
printf '#pragma once\n// #include <gtk/gtk.h>\n#include "glibc_compat.hpp"\n#include "my_commands.hpp"\n' \
  >"$t/backend/src/platform/process.hpp"
expect_boundaries "$t" 0 "no forbidden includes"

t=$(tree domain-header)
printf '#pragma once\n\n#include "commands.hpp"\n' >"$t/backend/src/auth.hpp"
expect_boundaries "$t" 1 "backend/src/auth.hpp:3:"

t=$(tree platform-header)
printf '#pragma once\n  #  include <../commands.hpp>\n' >"$t/backend/src/platform/process.hpp"
expect_boundaries "$t" 1 "backend/src/platform/process.hpp:2:"

for header in '<gtk/gtk.h>' '<gdk/gdkx.h>' '<webkit2/webkit2.h>' '<jsc/jsc.h>' '<gio/gio.h>' \
              '<glib.h>' '"glib-object.h"' '<glib/gstdio.h>' '<glib-unix.h>' '<gobject/gvalue.h>'; do
  t=$(tree "toolkit-$(tr -c 'a-z0-9' '-' <<<"$header")")
  printf '#include <string>\n#include %s\n' "$header" >"$t/backend/src/platform/linux.cpp"
  expect_boundaries "$t" 1 "backend/src/platform/linux.cpp:2:#include $header"
done

t=$work/missing
mkdir -p "$t"
expect_boundaries "$t" 1 "not found"

# expect_format TREE WANT_RC [ENV...]
expect_format() {
  local t=$1 want=$2 out rc=0
  shift 2
  out=$(env "$@" bash "$format" "$t" 2>&1) || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$(basename "$t"): check-format exit $rc, want $want"$'\n'"$out"
  else
    echo "ok   - $(basename "$t"): check-format exit $rc"
  fi
}

t=$work/formatted
mkdir -p "$t/backend/src" "$t/tools/x/node_modules/pkg" "$t/backend/build"
cp "$root/.clang-format" "$t/"
printf 'int f(int a) { return a + 1; }\n' >"$t/backend/src/a.cpp"
# Not ours: never looked at.
printf 'int   g( ) {return 0 ;}\n' >"$t/tools/x/node_modules/pkg/b.cpp"
printf 'int   g( ) {return 0 ;}\n' >"$t/backend/build/gen.cpp"
if command -v clang-format >/dev/null 2>&1; then
  expect_format "$t" 0
  t2=$work/unformatted
  cp -r "$t" "$t2"
  printf 'int   h( ) {return 0 ;}\n' >"$t2/backend/src/c.hpp"
  expect_format "$t2" 1
else
  echo "skip - clang-format missing: only the skip path is checked"
fi
expect_format "$t" 77 CLANG_FORMAT=tovu-no-such-clang-format

if ((failures)); then
  echo "lint self-test: $failures failure(s)"
  exit 1
fi
echo "lint self-test: all passed"
