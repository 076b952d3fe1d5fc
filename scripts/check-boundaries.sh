#!/usr/bin/env bash
# Layering checks on the backend library, so the split between domain, dispatcher and shell cannot
# erode unnoticed:
#   - nothing under backend/src includes GTK, GDK, WebKit, JavaScriptCore, GIO, GLib or GObject
#     headers (those belong to the shell);
#   - no header under backend/src except the dispatcher's own (commands.hpp) and the aggregate
#     backend.hpp includes commands.hpp: domain modules must not depend on the bridge;
#   - the resident (backend/resident) and the socket it shares with the window (backend/link)
#     include no GTK, GDK, WebKit or JavaScriptCore header: the resident must stay light;
#   - the window's shared part (the files directly in backend/shell: link, page scheme, built-in
#     files) includes no toolkit, GLib or Windows header: each view (backend/shell/<view>/) brings
#     its own.
# Prints every offending include as file:line: text and exits 1 when there is one.
#   scripts/check-boundaries.sh [ROOT]
set -euo pipefail
root=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
src=backend/src
cd "$root"
if [ ! -d "$src" ]; then
  echo "check-boundaries: $root/$src not found" >&2
  exit 1
fi

# An #include directive (spaces allowed around '#'), quoted or angled.
inc='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
toolkit="${inc}(gtk|gdk|gdk-pixbuf|webkit|webkit2|webkitgtk-[^/]*|jsc|JavaScriptCore|gio|gio-unix-2\.0|glib|gobject|gmodule|libsoup)/"
glib_top="${inc}(glib|glib-object|glib-unix|gmodule|gio)[^/\">]*\.h[\">]"
dispatcher="${inc}([^\">]*/)?commands\.hpp[\">]"

mapfile -d '' all < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
headers=()
for f in "${all[@]}"; do
  case "$f" in
    "$src/commands.hpp" | "$src/backend.hpp") ;;
    *.hpp | *.h) headers+=("$f") ;;
  esac
done

found=0
report() {  # report TITLE PATTERN FILES...
  local title=$1 pattern=$2
  shift 2
  (($#)) || return 0
  local hits
  if hits=$(grep -EnH -- "$pattern" "$@"); then
    echo "check-boundaries: $title"
    sed 's/^/  /' <<<"$hits"
    found=1
  fi
}
report "GUI toolkit headers in the backend library (they belong in backend/shell):" \
  "$toolkit|$glib_top" "${all[@]}"
report "domain headers that include the dispatcher's commands.hpp:" "$dispatcher" "${headers[@]}"
heavy="${inc}(gtk|gdk|webkit|webkit2|webkitgtk-[^/]*|jsc|JavaScriptCore|libsoup)/"
light=()
for dir in backend/resident backend/link; do
  [ -d "$dir" ] && mapfile -d '' -O "${#light[@]}" light < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
done
report "GTK or web-engine headers in the resident (they belong in backend/shell):" "$heavy" "${light[@]}"
shared=()
[ -d backend/shell ] && mapfile -d '' shared < <(find backend/shell -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
windows_api="${inc}(windows|winuser|objbase|wrl|WebView2)[^/\">]*\.h[\">]"
report "toolkit or system headers in the window's shared part (they belong in a view's folder):" \
  "$toolkit|$glib_top|$windows_api" "${shared[@]}"

if ((found)); then
  exit 1
fi
echo "check-boundaries: ${#all[@]} files under $src, ${#headers[@]} domain headers: no forbidden includes"
