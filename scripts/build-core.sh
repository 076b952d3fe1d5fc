#!/usr/bin/env bash
# Builds the tunnel core the tests, the benchmarks and the package use (sing-box, the pinned release
# below) from its Go module with this machine's Go, and prints the executable's path. The build is
# cached by release, build tags and Go version, so only the first run pays for the download and the
# build.
#   scripts/build-core.sh
#   scripts/build-core.sh --notices DIR   also writes what a shipped copy owes its users into DIR:
#       the module list of the build, each module's licence, the command that rebuilds it and where
#       its corresponding source is
#   scripts/build-core.sh --windows [--notices DIR]   the same core cross-built for 64-bit Windows
#       (sing-box.exe), as the Windows installer ships it
#   --output FILE   also copies the executable to FILE (for a build system's own output)
#   TOVU_CORE_CACHE   cache folder (default: $XDG_CACHE_HOME/tovuvpn/sing-box or ~/.cache/...)
set -euo pipefail
notices=""
windows=0
output=""
while (($#)); do
  case "$1" in
    --notices)
      notices=${2:?--notices needs a directory}
      shift 2
      ;;
    --windows)
      windows=1
      shift
      ;;
    --output)
      output=${2:?--output needs a file}
      shift 2
      ;;
    *)
      echo "build-core.sh: unknown argument $1" >&2
      exit 2
      ;;
  esac
done

# The release the client is tested against. It accepts run.json as written without a warning and
# builds with Go 1.2x; with_utls brings REALITY and uTLS on both the client and the server side.
version=1.14.1
tags=with_utls
package=github.com/sagernet/sing-box/cmd/sing-box
# -checklinkname=0: the core links against a few runtime internals that recent Go guards. The
# stamped version turns on the deprecation checks users' builds make.
ldflags="-s -w -checklinkname=0 -X github.com/sagernet/sing-box/constant.Version=$version"

go=$(command -v go || true)
[ -n "$go" ] || [ ! -x /usr/local/go/bin/go ] || go=/usr/local/go/bin/go
if [ -z "$go" ]; then
  echo "build-core.sh: no Go toolchain on this machine (needed to build sing-box $version)" >&2
  exit 1
fi
export GOTOOLCHAIN=local
go_version=$("$go" env GOVERSION)
cache=${TOVU_CORE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovuvpn/sing-box}
dir=$cache/$version-${tags//,/+}-$go_version
exe=$dir/sing-box
# Where the installed program lives, as the notices name it.
installed=/usr/lib/tovuvpn/sing-box
target=()
if ((windows)); then
  dir=$dir-windows-amd64
  exe=$dir/sing-box.exe
  installed='binaries\sing-box.exe (in the install folder)'
  target=(GOOS=windows GOARCH=amd64)
fi
if [ ! -x "$exe" ]; then
  mkdir -p "$dir"
  tmp=$(mktemp -d "$dir/.build.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  echo "build-core.sh: building sing-box $version ($tags${target:+, ${target[*]}}) with $go_version; the first build takes minutes" >&2
  if ((windows)); then
    # go install refuses a cross build with GOBIN set; without it the program goes to
    # GOPATH/bin/windows_amd64, so GOPATH is a folder of this build's own (the module and build
    # caches stay where they are).
    env GOPATH="$tmp" GOMODCACHE="$("$go" env GOMODCACHE)" GOCACHE="$("$go" env GOCACHE)" "${target[@]}" \
      CGO_ENABLED=0 GOFLAGS=-buildvcs=false "$go" install -trimpath -tags "$tags" \
      -ldflags "$ldflags" "$package@v$version" >&2
    mv "$tmp/bin/windows_amd64/sing-box.exe" "$exe"
  else
    GOBIN=$tmp CGO_ENABLED=0 GOFLAGS=-buildvcs=false "$go" install -trimpath -tags "$tags" \
      -ldflags "$ldflags" "$package@v$version" >&2
    mv "$tmp/sing-box" "$exe"
  fi
  # The module cache is read-only; a build's own GOPATH holds nothing else worth keeping.
  chmod -R u+w "$tmp" 2>/dev/null || true
fi

if [ -n "$notices" ]; then
  mkdir -p "$notices"
  # The list names the installed program, not this machine's cache.
  "$go" version -m "$exe" | sed "1s|^[^:]*:|${installed//\\/\\\\}:|" >"$notices/modules"
  if awk '$1 == "=>"' "$notices/modules" | grep -q .; then
    echo "build-core.sh: the build replaces modules, so the proxy's zips are not its whole source" >&2
    exit 1
  fi
  # Every module of the build, the main one and its deps, as path@version.
  mapfile -t modules < <(awk '$1 == "mod" || $1 == "dep" { print $2 "@" $3 }' "$notices/modules")
  # The build left them in the module cache; a cleaned cache fetches them again.
  GOFLAGS=-mod=mod "$go" mod download "${modules[@]}" >&2
  modcache=$("$go" env GOMODCACHE)
  # The proxy's protocol and the module cache spell an upper-case letter as ! and its lower case.
  escape() { sed 's/[A-Z]/!\L&/g' <<<"$1"; }
  rm -rf "$notices/licenses"
  for m in "${modules[@]}"; do
    src=$modcache/$(escape "$m")
    mkdir -p "$notices/licenses/$m"
    found=0
    for f in "$src"/LICEN[CS]E* "$src"/COPYING* "$src"/NOTICE* "$src"/UNLICENSE*; do
      [ -f "$f" ] || continue
      install -m 0644 "$f" "$notices/licenses/$m/"
      found=1
    done
    ((found)) || { echo "build-core.sh: $m has no licence file in $src" >&2; exit 1; }
  done
  # The standard library is linked in too.
  mkdir -p "$notices/licenses/go"
  install -m 0644 "$("$go" env GOROOT)/LICENSE" "$notices/licenses/go/LICENSE"
  {
    cat <<EOF
sing-box $version, installed as $installed, is built from its Go module by TovuVPN's
scripts/build-core.sh with $go_version; the build's settings are in "modules". The command:

  GOTOOLCHAIN=local ${target[*]:+${target[*]} }CGO_ENABLED=0 GOFLAGS=-buildvcs=false go install -trimpath -tags $tags \\
    -ldflags "$ldflags" \\
    $package@v$version

Its corresponding source is the Go module proxy's zip of each module the build used (listed in
"modules" with the checksums go.sum records), with the standard library of $go_version (the Go
project's source release). Each module's licence is in licenses/<module>@<version>/, the standard
library's in licenses/go/. The zips, by their path on the proxy (an upper-case letter of a module
path is spelt ! and its lower case):

EOF
    for m in "${modules[@]}"; do
      e=$(escape "$m")
      echo "  ${e%@*}/@v/${e##*@}.zip"
    done
  } >"$notices/SOURCE"
  chmod 0644 "$notices/modules" "$notices/SOURCE"
fi
if [ -n "$output" ]; then
  mkdir -p "$(dirname "$output")"
  install -m 0755 "$exe" "$output"
fi
echo "$exe"
