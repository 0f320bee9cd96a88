#!/bin/sh
# The demo runs on a simulated machine of its own: a machine that $TARVIMO_MACHINE names is
# left as it was, the demo's own folder is gone afterwards, and every command of the demo
# answered as the demo expects.
#   sh tests/demo_folder.sh BUILD_FOLDER
set -u
build=$(realpath "$1")
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*" >&2; failed=1; }

# The user's own simulated machine, with a stick and a notes file in it.
mine="$work/mine"
mkdir -p "$mine/usb/stick" "$work/tmp"
echo "my notes" > "$mine/notes"
output=$(TARVIMO_MACHINE="$mine" TMPDIR="$work/tmp" sh scripts/demo.sh "$build" 2>&1)
code=$?
[ "$code" -eq 0 ] || fail "demo: exit $code"
[ "$(cat "$mine/notes" 2>/dev/null)" = "my notes" ] && [ -d "$mine/usb/stick" ] ||
  fail "demo changed the machine that TARVIMO_MACHINE names"
[ -z "$(ls -A "$work/tmp")" ] || fail "demo left its folder: $(ls -A "$work/tmp")"
for line in "refused as intended: 12" "what the service run wrote" "word 1 (address 1): 0 -> 1234" \
  "demo: done."; do
  case $output in *"$line"*) ;; *) fail "demo output lacks '$line'" ;; esac
done
[ "$failed" -eq 0 ] || printf '%s\n' "$output" >&2
exit $failed
