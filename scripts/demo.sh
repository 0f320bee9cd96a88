#!/bin/sh
# The main job on the simulated machine: the host stand-in loads the module, prints its
# properties, loads aliases and lists them.
set -eu
build=${1:-build/linux}
host="$build/bin/tarvimo-host"
module="$build/bin/libtarvimo.so"
mkdir -p "${TARVIMO_MACHINE:-/tmp/tarvimo-demo}"
"$host" --module "$module" \
  --get Plugin_Name --get Plugin_Version --get Plugin_Author --get Plugin_Description \
  --get Min_Studio_Ver --get Plugin_Commands --get Plugin_Window \
  --set Plugin_Window=0 \
  --load " dongle " --load second --get Plugin_Aliases \
  --unload second --unload never-loaded --get Plugin_Aliases
