#!/bin/sh
# Runs a command with one persistent wineserver for the x86_64 build folder given first, so
# that Windows test processes do not each wait for the server to exit.
#   wine-session.sh BUILD COMMAND [ARG]...
set -eu
build=$1
shift
WINEPREFIX=$(cd "$build" && pwd)/wineprefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 || true
# Start wine's own services now, with their streams closed: started later by a test they
# would inherit the caller's output pipe and keep it open for as long as the server lives.
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
status=0
"$@" || status=$?
/usr/lib/wine/wineserver64 -k </dev/null >/dev/null 2>&1 || true
exit $status
