#!/bin/sh
# Runs the x86_64 Windows test suites under wine64 with one persistent wineserver, so that
# test processes do not each wait for the server to exit.
set -eu
build=${1:-build/windows-x64}
WINEPREFIX=$(cd "$build" && pwd)/wineprefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
mkdir -p "$WINEPREFIX"
wineserver64 -p </dev/null >/dev/null 2>&1 || true
status=0
ctest --test-dir "$build" --output-on-failure || status=$?
wineserver64 -k </dev/null >/dev/null 2>&1 || true
exit $status
