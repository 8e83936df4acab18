#!/usr/bin/env bash
# Sets up, builds and runs every test inside a private network namespace, so no
# datagram leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
  cd build && ctest --output-on-failure -j "$(nproc)" "$@"' bash "$@"
