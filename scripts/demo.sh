#!/bin/sh
# The main job on the simulated machine: the host stand-in loads the module, prints its
# properties and manifest, loads and lists aliases and runs a script; then a device store
# is provisioned on a simulated drive, dumped and verified.
set -eu
build=${1:-build/linux}
bin="$build/bin"
export TARVIMO_MACHINE="${TARVIMO_MACHINE:-/tmp/tarvimo-demo}"
rm -rf "$TARVIMO_MACHINE"
mkdir -p "$TARVIMO_MACHINE/drives/E"

echo "== tarvimo-host runs scripts/demo.tvh against $bin/libtarvimo.so"
"$bin/tarvimo-host" --module "$bin/libtarvimo.so" --script scripts/demo.tvh

device='USB\VID_1234&PID_5678\DEMO0001'
echo
echo "== tarvimo-store provisions a device store on drive E: of $TARVIMO_MACHINE"
"$bin/tarvimo-store" create --drive E --device-id "$device" --words 7,0x1234,65535
"$bin/tarvimo-store" dump --drive E --device-id "$device"
"$bin/tarvimo-store" verify --drive E --device-id "$device" && echo "verify: the store loads"
