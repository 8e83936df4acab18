#!/usr/bin/env bash
# Sets up, builds and installs the server as the systemd service "nvserver" (prefix
# /usr/local), and enables the service without starting it. With DESTDIR set it only
# stages the files there and leaves systemd alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ -n "${DESTDIR:-}" ]; then
  exec cmake --install build
fi
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo cmake --install build
$sudo systemctl daemon-reload
$sudo systemctl enable nvserver
echo "installed; start it with: systemctl start nvserver"
