#!/bin/sh
# make dist refuses, with exit code 2 and a message and before it builds anything, a missing
# key profile and any profile that holds the test profile's cipher key or check text, however
# the file is written. A build that fails leaves the last dist folder as it was.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
test_profile=tests/keys/test-profile.txt
key=$(sed -n 's/^cipher-key *= *\([0-9A-Fa-f]*\).*/\1/p' "$test_profile")
check=$(sed -n 's/^check-text *= *\(.\{40\}\).*/\1/p' "$test_profile")
own_key=00112233445566778899AABBCCDDEEFF
own_check="forty characters of a profile of my own."
lower_key=$(printf '%s' "$key" | tr 'A-F' 'a-f')

# One file per way of holding the test profile's values.
{ echo "# my shipping profile"; cat "$test_profile"; } > "$work/commented"
printf '\n  check-text   =   %s   # mine\r\ncipher-key=%s\n' "$check" "$lower_key" > "$work/rewritten"
printf 'cipher-key = %s\ncheck-text = %s\n' "$key" "$own_check" > "$work/test-key"
printf 'cipher-key = %s%s\ncheck-text = %s\n' "$key" "$key" "$own_check" > "$work/doubled-key"
printf 'cipher-key = %s\ncheck-text = %s\n' "$own_key" "$check" > "$work/test-check-text"
printf 'cipher-key = %s\n' "$own_key" > "$work/no-check-text"
printf 'cipher-key = %s\ncheck-text = %s\n' "$own_key" "$own_check" > "$work/own"

# The last good dist folder, which nothing here may touch.
export DIST_DIR="$work/out/dist"
mkdir -p "$DIST_DIR"
echo last > "$DIST_DIR/marker"

failed=0
fail() { echo "$*" >&2; failed=1; }
for profile in "" /nonexistent/profile.txt "$test_profile" "$work/commented" "$work/rewritten" \
  "$work/test-key" "$work/doubled-key" "$work/test-check-text" "$work/no-check-text"; do
  output=$(sh scripts/dist.sh "$profile" 2>&1)
  code=$?
  if [ "$code" -ne 2 ] || [ -z "$output" ]; then
    fail "dist with profile '$profile': exit $code, output '$output'"
  fi
done

# A profile of one's own whose build fails (here cmake refuses to configure): the last dist
# folder stays, and no half-built folder is left beside it.
mkdir "$work/bin"
real_cmake=$(command -v cmake)
cat > "$work/bin/cmake" <<SHIM
#!/bin/sh
case " \$* " in *" -P "*) exec "$real_cmake" "\$@" ;; esac
echo "cmake: configure failed" >&2
exit 1
SHIM
chmod +x "$work/bin/cmake"
if PATH="$work/bin:$PATH" sh scripts/dist.sh "$work/own" >/dev/null 2>&1; then
  fail "dist with a failing build succeeded"
fi

[ "$(cat "$DIST_DIR/marker" 2>/dev/null)" = last ] || fail "the last dist folder was changed"
[ "$(ls -A "$work/out")" = dist ] || fail "dist left beside its folder: $(ls -A "$work/out")"
exit $failed
