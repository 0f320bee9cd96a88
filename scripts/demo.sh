#!/bin/sh
# The main job on the simulated machine. A simulated USB stick is attached and its device
# store provisioned; the host stand-in then runs scripts/demo.tvh against the module, which
# opens the stick directly (no device service runs). Then a device service is started on the
# same machine and the same script runs again, now over the service's pipe. Nothing is left
# running, also when a step fails.
set -eu
build=${1:-build/linux}
bin="$build/bin"
export TARVIMO_MACHINE="${TARVIMO_MACHINE:-/tmp/tarvimo-demo}"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -rf "$TARVIMO_MACHINE"
mkdir -p "$TARVIMO_MACHINE"
step() { printf '\n== %s\n' "$*"; }

step "tarvimo-store attaches a simulated USB stick on drive E: and provisions its store"
"$bin/tarvimo-store" attach --drive E --serial DEMO0001 --manufacturer Tarvimo --product "Demo Key"
"$bin/tarvimo-store" list
"$bin/tarvimo-store" create --drive E --words 7,0,0,0,0
"$bin/tarvimo-store" verify --drive E && echo "verify: the store loads"

step "tarvimo-host runs scripts/demo.tvh: local access to the stick (no device service)"
"$bin/tarvimo-host" --module "$bin/libtarvimo.so" --script scripts/demo.tvh
"$bin/tarvimo-store" dump --drive E

step "tarvimo-service serves the stick; the same script now runs over the service's pipe"
"$bin/tarvimo-service" &
service_pid=$!
# The service is ready once its presence pipe exists.
name=$(uname -n | cut -d. -f1 | tr 'a-z' 'A-Z')
presence="$TARVIMO_MACHINE/pipes/$name/Quillonet Dongle Service"
for _ in $(seq 1 100); do
  [ -S "$presence" ] && break
  sleep 0.1
done
[ -S "$presence" ] || { echo "demo: tarvimo-service did not start" >&2; exit 1; }
"$bin/tarvimo-host" --module "$bin/libtarvimo.so" --script scripts/demo.tvh
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=""
echo "tarvimo-service stopped"
"$bin/tarvimo-store" dump --drive E
