#!/bin/sh
# Runs a command with one persistent wineserver for the Windows build folder given first, so
# that Windows test processes do not each wait for the server to exit.
#   wine-session.sh BUILD COMMAND [ARG]...
set -eu
build=$(cd "$1" && pwd)
shift
. "$build/wine-env.sh"
mkdir -p "$WINEPREFIX"
"$TARVIMO_WINESERVER" -p </dev/null >/dev/null 2>&1 || true
# Start wine's own services now, with their streams closed: started later by a test they
# would inherit the caller's output pipe and keep it open for as long as the server lives.
"$TARVIMO_WINE" wineboot </dev/null >/dev/null 2>&1 || true
status=0
"$@" || status=$?
"$TARVIMO_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
exit $status
