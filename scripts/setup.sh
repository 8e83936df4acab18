#!/usr/bin/env bash
# Installs what the server, its build and its tests need; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl procps iproute2 util-linux tzdata
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
  libmongoc-dev libbson-dev libpaho-mqttpp-dev libpaho-mqtt-dev uuid-dev libspdlog-dev libfmt-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav gstreamer1.0-nice gstreamer1.0-tools
  libopus-dev libwebrtc-audio-processing-dev
  unixodbc unixodbc-dev tdsodbc libsqliteodbc
  libgit2-dev libxlsxwriter-dev libzip-dev libcurl4-openssl-dev ffmpeg
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16
  mosquitto mosquitto-clients nginx sslscan linux-perf python3-pymongo python3-openpyxl
  chromium chromium-driver python3-selenium python3-gi gir1.2-gst-plugins-bad-1.0
  gir1.2-gst-rtsp-server-1.0 libnginx-mod-rtmp systemd
)

sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The broker and nginx (the benchmark's reference server) that this run installed run
# only where a test, a benchmark or the local run starts them. A broker that was here
# before (a production one, on a second install) is left alone.
for svc in mosquitto nginx; do
  [[ " ${missing[*]} " == *" $svc "* ]] || continue
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
  fi
done

# FerretDB and the Go comparison tests build with a Go that is here already when it is
# 1.23 or newer (scripts/go.sh), else with Debian's golang-1.23 from bookworm-backports.
if ! bash scripts/go.sh >/dev/null; then
  if ! apt-cache policy golang-1.23-go 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" |
      $sudo tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
    $sudo apt-get update -q
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends -t bookworm-backports golang-1.23-go
fi
bash scripts/ferretdb.sh >/dev/null
