#!/usr/bin/env bash
# Configures and builds into build/ (incremental: Ninja and ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
ferretdb=$(bash scripts/ferretdb.sh)
go=$(bash scripts/go.sh)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DNV_FERRETDB="$ferretdb" -DNV_GO="$go" "$@"
else
  cmake -S . -B build -DNV_FERRETDB="$ferretdb" -DNV_GO="$go" "$@" >/dev/null
fi
cmake --build build
