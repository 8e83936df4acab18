#!/usr/bin/env bash
# Builds the FerretDB test server (MongoDB wire protocol, SQLite backend) once
# into the tools cache with the Go that scripts/go.sh finds; prints the binary's path.
set -euo pipefail
version=v1.24.2
tools=${NV_TOOLS:-$HOME/.cache/nvserver-tools}
bin="$tools/ferretdb-$version"
if [ ! -x "$bin" ]; then
  go=$(bash "$(dirname "$0")/go.sh") || { echo "ferretdb: no Go 1.23 or newer (scripts/setup.sh installs one)" >&2; exit 1; }
  export GOTOOLCHAIN=local
  mkdir -p "$tools"
  module=$("$go" mod download -json "github.com/FerretDB/FerretDB@$version" || true)
  field() { sed -n 's/^\s*"'"$1"'": "\(.*\)",*$/\1/p' <<<"$module"; }
  work=$(mktemp -d)
  trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
  if [ -n "$(field Dir)" ]; then
    cp -r "$(field Dir)/." "$work/"
  else
    # A Go older than the module asks for fetches and verifies its zip but leaves it packed.
    zip=$(field Zip)
    [ -f "$zip" ] && [ -f "${zip%.zip}.ziphash" ] || { echo "ferretdb: module download failed: $module" >&2; exit 1; }
    python3 - "$zip" "$work" "@$version/" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        info.filename = info.filename.split(sys.argv[3], 1)[1]
        if info.filename:
            z.extract(info, sys.argv[2])
PY
  fi
  chmod -R u+w "$work"
  echo "$version" > "$work/build/version/version.txt"
  # Its go.mod asks for Go 1.24, and builds with Debian 12's newest, 1.23, as well: an
  # older Go builds it at its own language version, in place of fetching another toolchain.
  have=$("$go" env GOVERSION | sed -n 's/^go\(1\.[0-9]*\).*/\1/p')
  want=$(sed -n 's/^go \(1\.[0-9]*\).*/\1/p' "$work/go.mod")
  flags=""
  if [ "$(printf '%s\n%s\n' "$have" "$want" | sort -V | head -n1)" != "$want" ]; then
    (cd "$work" && "$go" mod edit -go="$have" -toolchain=none)
    flags=-mod=mod
  fi
  (cd "$work" && CGO_ENABLED=0 GOFLAGS="$flags" "$go" build -o "$bin.tmp" ./cmd/ferretdb) >&2
  mv "$bin.tmp" "$bin"
fi
echo "$bin"
