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

# The store's words as "position value" lines, from a dump.
words() { awk '/^words:/ { on = 1; next } on && $1 ~ /:$/ { p = $1 + 0; for (i = 2; i <= NF; i++) print p++, $i }'; }

# What a position is to a script: general memory address, user-space address, or neither.
describe() {
  awk '{ p = $1
         if (p <= 40) a = "address " p
         else if (p >= 56) a = "address " p - 15
         else if (p >= 51) a = "user address " p - 51
         else a = "no address"
         printf "  word %d (%s): %s -> %s\n", p, a, $2, $3 }'
}

# Runs a host script and checks each command's result code against the script's marks: the
# command after a line "[refused as intended: CODE] ..." must give CODE, every other one 0.
# Writes "COMMANDS REFUSALS" to the file named second.
host_run() {
  script=$1
  tally=$2
  printf '$ tarvimo-host --module %s --script %s\n' "$bin/libtarvimo.so" "$script"
  { "$bin/tarvimo-host" --module "$bin/libtarvimo.so" --script "$script"; echo $? > "$machine/host-rc"; } |
    tee "$machine/host-output"
  [ "$(cat "$machine/host-rc")" -eq 0 ] || { echo "demo: tarvimo-host failed" >&2; return 1; }
  awk -v tally="$tally" '
    function check(got, line) {
      want = expect == "" ? 0 : expect
      if (got != want) { printf "demo: %s gave %s, not %s\n", line, got, want > "/dev/stderr"; bad++ }
      expect = ""
    }
    /^\[refused as intended: -?[0-9]+\]/ { expect = substr($4, 1, length($4) - 1); refusals++; next }
    # The code that the export returned follows the first "->".
    function returned() { for (i = 1; i < NF; i++) if ($i == "->") return $(i + 1); return "" }
    /^call / { commands++; check(returned(), $0); next }
    /^run / {
      commands++
      if (returned() != "0") { printf "demo: %s was not dispatched\n", $0 > "/dev/stderr"; bad++ }
      pending = $NF; sub(/\)$/, "", pending)
      pending_line = $0; pending_expect = expect; expect = ""; next
    }
    pending != "" && $1 == "assign" && $2 == pending {
      got = $4; gsub(/"/, "", got); expect = pending_expect; pending = ""; check(got, pending_line)
    }
    END { print commands + 0, refusals + 0 > tally; exit bad > 0 }
  ' "$machine/host-output"
}

step "tarvimo-store attaches a simulated USB stick on drive E: and provisions its store"
echo "(the simulated machine is the new folder $machine)"
show tarvimo-store attach --drive E --serial DEMO0001 --manufacturer Tarvimo --product "Demo Key"
show tarvimo-store list
show tarvimo-store create --drive E --words 7,0,0,0,0
show tarvimo-store verify --drive E && echo "verify: the store loads"

step "tarvimo-host runs scripts/demo.tvh: local access to the stick (no device service)"
host_run scripts/demo.tvh "$machine/local-tally"
show tarvimo-store dump --drive E | tee "$machine/dump-local"

step "tarvimo-service serves the stick; scripts/demo-service.tvh runs over the service's pipe"
printf '$ tarvimo-service &\n'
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
host_run scripts/demo-service.tvh "$machine/service-tally"
kill -TERM "$service_pid"
wait "$service_pid"
service_pid=""
echo "tarvimo-service stopped"
show tarvimo-store dump --drive E | tee "$machine/dump-service"

step "what the service run wrote"
words < "$machine/dump-local" > "$machine/words-local"
words < "$machine/dump-service" > "$machine/words-service"
# Every position of either dump, with its value before and after (0 where a dump ends).
changes=$(awk 'NR == FNR { before[$1] = $2; seen[$1] = 1; next }
               { after[$1] = $2; seen[$1] = 1 }
               END { for (p in seen) if (before[p] + 0 != after[p] + 0) print p, before[p] + 0, after[p] + 0 }' \
  "$machine/words-local" "$machine/words-service" | sort -n | describe)
if [ -n "$changes" ]; then echo "$changes"; else echo "  nothing"; fi

read -r local_commands local_refusals < "$machine/local-tally"
read -r service_commands service_refusals < "$machine/service-tally"
step "summary"
echo "demo: done. Local access: $local_commands commands, $local_refusals of them refused as" \
  "intended; through the service: $service_commands commands, $service_refusals refused as" \
  "intended; every other command succeeded, and $(echo "$changes" | grep -c word) words changed" \
  "through the service."
