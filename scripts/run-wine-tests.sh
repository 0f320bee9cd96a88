#!/bin/sh
# Runs the x86_64 Windows test suites under wine64 with one persistent wineserver, so that
# test processes do not each wait for the server to exit.
set -eu
build=${1:-build/windows-x64}
WINEPREFIX=$(cd "$build" && pwd)/wineprefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 || true
# Start wine's own services now, with their streams closed: started later by a test they
# would inherit ctest's output pipe and keep it open for as long as the server lives.
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
status=0
ctest --test-dir "$build" --output-on-failure || status=$?
/usr/lib/wine/wineserver64 -k </dev/null >/dev/null 2>&1 || true
exit $status
