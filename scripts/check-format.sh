#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from what clang-format makes of it (the
# repository's .clang-format). Exits 77, which ctest reports as skipped, when clang-format is missing.
#   scripts/check-format.sh [ROOT]
set -euo pipefail
root=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
cd "$root"

fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "check-format: $fmt not found, check skipped (scripts/install-deps.sh installs it)" >&2
  exit 77
fi

# Build trees and Node packages hold sources that are not ours.
mapfile -d '' files < <(
  find backend tools bench tests fuzz \
    -type d \( -name node_modules -o -name build -o -name 'build-*' -o -name artifacts \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' \) -print0 2>/dev/null |
    sort -z
)
if ((${#files[@]} == 0)); then
  echo "check-format: no sources found under $root" >&2
  exit 1
fi

if "$fmt" --dry-run -Werror "${files[@]}"; then
  echo "check-format: ${#files[@]} files match .clang-format"
else
  echo "check-format: reformat with: $fmt -i <file> (see the messages above)" >&2
  exit 1
fi
