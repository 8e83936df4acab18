#!/usr/bin/env bash
# Prints the path of the go command to build with: the first found of PATH's, /usr/local/go's
# and Debian's golang-1.N packages (newest first) that is at least Go 1.23, the newest
# Debian 12 has (in bookworm-backports). Fails when there is none.
set -euo pipefail
oldest=23
candidates=()
command -v go >/dev/null && candidates+=("$(command -v go)")
candidates+=(/usr/local/go/bin/go)
for bin in $(ls -d /usr/lib/go-1.*/bin/go 2>/dev/null | sort -t. -k2 -n -r); do candidates+=("$bin"); done
for go in "${candidates[@]}"; do
  [ -x "$go" ] || continue
  version=$(GOTOOLCHAIN=local "$go" env GOVERSION 2>/dev/null) || continue
  minor=$(echo "$version" | sed -n 's/^go1\.\([0-9]*\).*/\1/p')
  if [ -n "$minor" ] && [ "$minor" -ge "$oldest" ]; then
    echo "$go"
    exit 0
  fi
done
exit 1
