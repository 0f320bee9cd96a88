#!/bin/sh
# The main job on the simulated machine. A simulated USB stick is attached and its device
# store provisioned; the host stand-in then runs scripts/demo.tvh against the module, which
# opens the stick directly (no device service runs). Then a device service is started on the
# same machine and scripts/demo-service.tvh runs over the service's pipe: it reads what the
# first run left and writes new values, which the store then shows.
#   sh scripts/demo.sh [BUILD_FOLDER]     (default build/linux)
# The simulated machine is a fresh folder that the demo makes and removes; whatever
# $TARVIMO_MACHINE names is never touched. Nothing is left running, also when a step fails.
set -eu
build=${1:-build/linux}
bin="$build/bin"
for tool in tarvimo-store tarvimo-host tarvimo-service libtarvimo.so; do
  [ -e "$bin/$tool" ] || { echo "demo: no $bin/$tool; build the module and tools first" >&2; exit 2; }
done

# A socket path holds at most 107 bytes: the machine folder stays short.
base=${TMPDIR:-/tmp}
[ "${#base}" -le 40 ] || base=/tmp
machine=$(mktemp -d "$base/tarvimo-demo.XXXXXX")
export TARVIMO_MACHINE="$machine"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$machine"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

step() { printf '\n== %s\n' "$*"; }
# Prints a tool's command line, then runs it.
show() {
  tool=$1
  shift
  printf '$ %s' "$tool"
  for arg in "$@"; do
    case $arg in *" "*) printf ' "%s"' "$arg" ;; *) printf ' %s' "$arg" ;; esac
  done
  printf '\n'
  "$bin/$tool" "$@"
}

# Runs a host script with --strict: tarvimo-host checks each command's result code against
# the script's expect lines (0 where none is given) and fails on any other. Writes its count,
# "COMMANDS REFUSALS", to the file named second.
host_run() {
  script=$1
  tally=$2
  printf '$ tarvimo-host --module %s --strict --script %s\n' "$bin/libtarvimo.so" "$script"
  { "$bin/tarvimo-host" --module "$bin/libtarvimo.so" --strict --script "$script"; echo $? > "$machine/host-rc"; } |
    tee "$machine/host-output"
  [ "$(cat "$machine/host-rc")" -eq 0 ] || { echo "demo: tarvimo-host failed" >&2; return 1; }
  sed -n 's/^results: \([0-9]*\) command(s), \([0-9]*\) refused as expected, .*/\1 \2/p' \
    "$machine/host-output" > "$tally"
}

step "tarvimo-store attaches a simulated USB stick on drive E: and provisions its store"
echo "(the simulated machine is the new folder $machine)"
show tarvimo-store attach --drive E --serial DEMO0001 --manufacturer Tarvimo --product "Demo Key"
show tarvimo-store list
show tarvimo-store create --drive E --words 7,0,0,0,0
show tarvimo-store verify --drive E && echo "verify: the store loads"

step "tarvimo-host runs scripts/demo.tvh: local access to the stick (no device service)"
host_run scripts/demo.tvh "$machine/local-tally"
show tarvimo-store dump --drive E
"$bin/tarvimo-store" dump --drive E --by-address | grep '^word ' > "$machine/words-local"

step "tarvimo-service serves the stick; scripts/demo-service.tvh runs over the service's pipe"
printf '$ tarvimo-service --ready-file %s &\n' "$machine/service.ready"
"$bin/tarvimo-service" --ready-file "$machine/service.ready" &
service_pid=$!
for _ in $(seq 1 100); do
  [ -e "$machine/service.ready" ] && break
  sleep 0.1
done
[ -e "$machine/service.ready" ] || { echo "demo: tarvimo-service did not start" >&2; exit 1; }
host_run scripts/demo-service.tvh "$machine/service-tally"
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=""
echo "tarvimo-service stopped"
show tarvimo-store dump --drive E
"$bin/tarvimo-store" dump --drive E --by-address | grep '^word ' > "$machine/words-service"

step "what the service run wrote"
# Every word that scripts reach in either dump, with its value before and after (0 where a
# store ends).
changes=$(awk -F': ' 'NR == FNR { before[$1] = $2; seen[$1] = 1; next }
                      { after[$1] = $2; seen[$1] = 1 }
                      END { for (w in seen) if (before[w] + 0 != after[w] + 0)
                              printf "  %s: %d -> %d\n", w, before[w], after[w] }' \
  "$machine/words-local" "$machine/words-service" | sort -n -k2)
if [ -n "$changes" ]; then echo "$changes"; else echo "  nothing"; fi

read -r local_commands local_refusals < "$machine/local-tally"
read -r service_commands service_refusals < "$machine/service-tally"
step "summary"
echo "demo: done. Local access: $local_commands commands, $local_refusals of them refused as" \
  "intended; through the service: $service_commands commands, $service_refusals refused as" \
  "intended; every other command succeeded, and $(echo "$changes" | grep -c word) words changed" \
  "through the service."
