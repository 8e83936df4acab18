#!/usr/bin/env bash
# Builds the FerretDB test server (MongoDB wire protocol, SQLite backend) once
# into the tools cache; prints the binary's path.
set -euo pipefail
version=v1.24.2
tools=${NV_TOOLS:-$HOME/.cache/nvserver-tools}
bin="$tools/ferretdb-$version"
if [ ! -x "$bin" ]; then
  mkdir -p "$tools"
  dir=$(go mod download -json "github.com/FerretDB/FerretDB@$version" | sed -n 's/^\s*"Dir": "\(.*\)",$/\1/p')
  [ -n "$dir" ] || { echo "ferretdb: module download failed" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
  cp -r "$dir/." "$work/"
  chmod -R u+w "$work"
  echo "$version" > "$work/build/version/version.txt"
  (cd "$work" && CGO_ENABLED=0 go build -o "$bin.tmp" ./cmd/ferretdb) >&2
  mv "$bin.tmp" "$bin"
fi
echo "$bin"
