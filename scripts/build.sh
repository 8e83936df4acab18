#!/usr/bin/env bash
# Configures and builds into build/ (incremental: Ninja and ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PATH:/usr/local/go/bin"
ferretdb=$(bash scripts/ferretdb.sh)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DNV_FERRETDB="$ferretdb" "$@"
else
  cmake -S . -B build -DNV_FERRETDB="$ferretdb" "$@" >/dev/null
fi
cmake --build build
