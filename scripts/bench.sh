#!/usr/bin/env bash
# Builds the benchmarks and runs them inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DNV_BUILD_BENCH=ON
export NV_BUILD_DIR=$PWD/build
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
  for b in build/bench/*/bench_*; do
    [ -x "$b" ] && "$b"
  done'
