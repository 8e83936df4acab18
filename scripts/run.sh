#!/usr/bin/env bash
# Sets up, builds and runs the server on a local runtime folder (run/): FerretDB,
# mosquitto and nvserver in the foreground; Ctrl-C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ferretdb=$(bash scripts/ferretdb.sh)

root=$PWD/run
export NV_ROOT=$root
mkdir -p "$root/etc" "$root/db" "$root/home/nvserver/media" "$root/home/nvserver/bootlogo" \
         "$root/home/nvserver/firmware" "$root/usr/local/norvale/ssl" "$root/usr/local/norvale/web"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
if [ ! -f "$root/etc/nvserver.conf" ]; then
  cat > "$root/etc/nvserver.conf" <<CONF
{"listen-port": $(free_port), "http-port": $(free_port), "firmware-port": $(free_port),
 "mq-server": "127.0.0.1", "mq-port": $(free_port), "db": "127.0.0.1", "db-port": $(free_port)}
CONF
fi
conf() { python3 -c "import json,sys; print(json.load(open('$root/etc/nvserver.conf'))['$1'])"; }
ssl=$root/usr/local/norvale/ssl
if [ ! -f "$ssl/server.crt" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$ssl/server.key" -out "$ssl/server.crt" 2>/dev/null
  chmod 600 "$ssl/server.key"
fi
# The browser interface is installed separately; a placeholder page stands in for it.
web=$root/usr/local/norvale/web
for page in index.html index1.html; do
  [ -f "$web/$page" ] || echo '<!doctype html><title>nvserver</title><p>The web interface is not installed.</p>' > "$web/$page"
done
[ -f "$root/etc/machine-id" ] || cat /etc/machine-id > "$root/etc/machine-id" 2>/dev/null || uuidgen | tr -d - > "$root/etc/machine-id"

# The local run leaves the machine's services alone: service commands are stubs
# that log what they were asked; the programs the server really needs are linked in.
cmd=$root/cmd
mkdir -p "$cmd"
for c in systemctl service bash; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/commands.log"\n' "$c" "$root" > "$cmd/$c"
  chmod +x "$cmd/$c"
done
for p in ffprobe cat; do ln -sf "$(command -v $p)" "$cmd/$p"; done
export NV_CMD_DIR=$cmd

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

"$ferretdb" --handler=sqlite --sqlite-url="file:$root/db/" --telemetry=disable --state-dir="$root/db" \
  --listen-addr="127.0.0.1:$(conf db-port)" --debug-addr=- --log-level=ERROR &
pids+=($!)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n' "$(conf mq-port)" > "$root/mosquitto.conf"
mosquitto -c "$root/mosquitto.conf" &
pids+=($!)

echo "nvserver: https://127.0.0.1:$(conf listen-port)/ (runtime folder $root)"
echo "log in as admin; the first start writes its password to $root/home/nvserver/admin-password"
./build/src/release/thrdpart/nvserver &
pids+=($!)
wait -n
