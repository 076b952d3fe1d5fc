#!/usr/bin/env bash
# Builds the tunnel core the tests and benchmarks run (sing-box, the pinned release below) from its
# Go module with this machine's Go, and prints the executable's path. The build is cached by
# release, build tags and Go version, so only the first run pays for the download and the build.
#   scripts/build-core.sh
#   TOVU_CORE_CACHE   cache folder (default: $XDG_CACHE_HOME/tovuvpn/sing-box or ~/.cache/...)
set -euo pipefail

# The release the client is tested against. It accepts run.json as written without a warning and
# builds with Go 1.2x; with_utls brings REALITY and uTLS on both the client and the server side.
version=1.14.1
tags=with_utls

go=$(command -v go || true)
[ -n "$go" ] || [ ! -x /usr/local/go/bin/go ] || go=/usr/local/go/bin/go
if [ -z "$go" ]; then
  echo "build-core.sh: no Go toolchain on this machine (needed to build sing-box $version)" >&2
  exit 1
fi
go_version=$(GOTOOLCHAIN=local "$go" env GOVERSION)
cache=${TOVU_CORE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovuvpn/sing-box}
dir=$cache/$version-${tags//,/+}-$go_version
exe=$dir/sing-box
if [ ! -x "$exe" ]; then
  mkdir -p "$dir"
  tmp=$(mktemp -d "$dir/.build.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  echo "build-core.sh: building sing-box $version ($tags) with $go_version; the first build takes minutes" >&2
  # -checklinkname=0: the core links against a few runtime internals that recent Go guards. The
  # stamped version turns on the deprecation checks users' builds make.
  GOTOOLCHAIN=local GOBIN=$tmp CGO_ENABLED=0 GOFLAGS=-buildvcs=false "$go" install -trimpath -tags "$tags" \
    -ldflags "-s -w -checklinkname=0 -X github.com/sagernet/sing-box/constant.Version=$version" \
    "github.com/sagernet/sing-box/cmd/sing-box@v$version" >&2
  mv "$tmp/sing-box" "$exe"
fi
echo "$exe"
