#!/bin/sh
# Runs a command with one persistent wineserver for the Windows build folder given first, so
# that Windows test processes do not each wait for the server to exit.
#   wine-session.sh BUILD COMMAND [ARG]...
set -eu
build=$(cd "$1" && pwd)
shift
. "$build/wine-env.sh"
# A Wine that cannot run here (a kernel without 32-bit programs): that build's tests skip
# themselves, so the command runs without a session.
if ! "$TARVIMO_WINE" --version </dev/null >/dev/null 2>&1; then
  exec "$@"
fi
mkdir -p "$WINEPREFIX"
"$TARVIMO_WINESERVER" -p </dev/null >/dev/null 2>&1 || true

# Wine starts its services and the desktop process (explorer) on demand, handing them the
# starter's standard error; started by a test's child they would hold that test's output file
# or pipe for as long as they live. So a keeper, a cmd with its streams closed that reads
# commands from a fifo, starts them first (wineboot creates the desktop) and, as a user of the
# desktop, keeps it from closing for the whole run.
work=$(mktemp -d)
trap 'exec 9>&-; "$TARVIMO_WINESERVER" -k </dev/null >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkfifo "$work/keeper"
"$TARVIMO_WINE" cmd.exe <"$work/keeper" >/dev/null 2>&1 &
exec 9>"$work/keeper"
ready="Z:$(printf '%s' "$work/ready" | tr / '\\')"
# One line: cmd reads a pipe ahead, and a line that follows a program can be lost.
printf 'start /wait wineboot & type nul > "%s"\r\n' "$ready" >&9
# A guard, not a pace: boot takes seconds, a first boot of a new prefix under a minute.
tries=0
until [ -e "$work/ready" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 1200 ]; then
    echo "wine-session.sh: Wine did not start within 120 s" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
"$@" 9>&- || status=$?
exit $status
