#!/bin/sh
# Times the asynchronous round trip of the x86_64 Windows module under wine64.
set -eu
build=${1:-build/windows-x64}
WINEPREFIX=$(cd "$build" && pwd)/wineprefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
status=0
/usr/lib/wine/wine64 "$build/bin/tarvimo-wine-round-trip.exe" || status=$?
/usr/lib/wine/wineserver64 -k </dev/null >/dev/null 2>&1 || true
exit $status
