#!/bin/sh
# Runs a sample host against the real module and checks what it left in the device's store.
#   run-sample.sh stick BIN HOST_COMMAND...   the Linux module on a simulated stick of a
#                                             temporary machine (local access)
#   run-sample.sh wine BIN LAUNCHER...        the Windows build of BIN under the Wine launcher
#                                             given, the module reaching tarvimo-service.exe
#                                             serving a store file provisioned by tarvimo-store
# The host's own checks decide its exit code; then the store must hold what it wrote.
set -u
mode=$1
bin=$(cd "$2" && pwd)
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvimo-sample.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -9 "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run-sample: $*" >&2
  exit 1
}
# Every step gets a guard: a host that hangs fails the test in seconds, not at ctest's limit.
guard() { timeout -k 5 60 "$@"; }
device='USB\VID_1234&PID_5678\SAMPLE01'

case $mode in
  stick)
    export TARVIMO_MACHINE="$work/m"
    guard "$bin/tarvimo-store" attach --drive E --serial SAMPLE01 >/dev/null || fail "attach"
    guard "$bin/tarvimo-store" create --drive E --words 7 >/dev/null || fail "create"
    guard "$@" "$bin/libtarvimo.so" || fail "the host's checks failed"
    guard "$bin/tarvimo-store" dump --drive E --by-address >"$work/dump" || fail "dump"
    ;;
  wine)
    # Wine sees the Linux root as drive Z:.
    windows() { printf 'Z:%s' "$1" | tr / '\\'; }
    root=$(windows "$work/root")
    mkdir -p "$work/root"
    guard "$@" "$bin/tarvimo-store.exe" create --root "$root" --device-id "$device" --words 7 \
      >"$work/created" 2>&1 || fail "create: $(cat "$work/created")"
    store=$(sed -n 's/^created \(.*\) with .*/\1/p' "$work/created" | tr -d '\r')
    [ -n "$store" ] || fail "no store path in: $(cat "$work/created")"
    "$@" "$bin/tarvimo-service.exe" --store "$store" --device-id "$device" \
      --ready-file "$(windows "$work/ready")" >"$work/service" 2>&1 &
    service_pid=$!
    for _ in $(seq 300); do
      [ -e "$work/ready" ] && break
      kill -0 "$service_pid" 2>/dev/null || fail "the service ended: $(cat "$work/service")"
      sleep 0.1
    done
    [ -e "$work/ready" ] || fail "the service does not listen: $(cat "$work/service")"
    guard "$@" "$bin/tarvimo-sample-host.exe" "$(windows "$bin/Tarvimo.dll")" |
      tr -d '\r' >"$work/host"
    cat "$work/host"
    grep -q "^all as expected$" "$work/host" || fail "the host's checks failed"
    kill -9 "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=
    guard "$@" "$bin/tarvimo-store.exe" dump --root "$root" --device-id "$device" --by-address \
      >"$work/dump" 2>&1 || fail "dump: $(cat "$work/dump")"
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac

# The samples leave word 0 decremented from 7 to 6; the C host writes 70000 (kept as 4464) to
# word 3, the Python host 65535 to user word 2 (word 53).
tr -d '\r' <"$work/dump" | grep -qx 'word 0 (address 0): 6' || fail "word 0 is not 6: $(cat "$work/dump")"
exit 0
