#!/bin/sh
# The demo runs on a simulated machine of its own: a machine that $TARVIMO_MACHINE names is
# left as it was, the demo's own folder is gone afterwards, and every command of the demo
# answered as the demo expects. make demo shows the demo's own output, not the build's.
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
# make demo as a user runs it, with a cmake that stands in for the build and makes the noise
# of one, which the page must not show.
mkdir "$work/bin"
cat > "$work/bin/cmake" <<'SHIM'
#!/bin/sh
for i in 1 2 3; do
  echo "gmake[$i]: Entering directory '/somewhere'"
  echo "[ $i%] Building CXX object noise.o"
done
SHIM
chmod +x "$work/bin/cmake"
output=$(env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS PATH="$work/bin:$PATH" TARVIMO_MACHINE="$mine" \
  TMPDIR="$work/tmp" make demo DEMO_PRESET=stand-in DEMO_BUILD="$build" 2>&1)
code=$?
case $output in
  *"Entering directory"* | *"Leaving directory"* | *"% Building"* | *"noise"*)
    fail "make demo shows build noise" ;;
esac
case $output in
  "install-deps: everything is installed
demo: building the module and the tools"*) ;;
  *) fail "make demo starts otherwise: $(printf '%s\n' "$output" | head -n 3)" ;;
esac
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
