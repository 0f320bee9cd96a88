#!/bin/sh
# make dist refuses, with exit code 2 and a message and before it builds anything, a missing
# key profile and any profile that holds the test profile's cipher key or check text, however
# the file is written. A build that fails, or is ended by a signal, leaves the last dist
# folder as it was; a build folder of an earlier dist is reused without a warning, or rebuilt.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
test_profile=tests/keys/test-profile.txt
# The test profile's values, as the configure step reads them.
cmake -DPROFILE="$test_profile" -DOUTPUT="$work/test-values" -P cmake/KeyProfileValues.cmake
{ read -r verdict; read -r key; IFS= read -r check; } < "$work/test-values"
[ "$verdict" = valid ] || { echo "the test profile does not read: $verdict" >&2; exit 1; }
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

# A stand-in for cmake: profile checks (-P) go to the real one; a configure or build does what
# $SHIM says and is logged to cmake-calls: "fail" fails it, "configure" lets a configure make
# a cache and fails every build, "sleep" waits a little and fails.
export DIST_BUILD_DIR="$work/builds"
mkdir "$work/bin"
real_cmake=$(command -v cmake)
cat > "$work/bin/cmake" <<SHIM
#!/bin/sh
case " \$* " in *" -P "*) exec "$real_cmake" "\$@" ;; esac
echo "\$*" >> "$work/cmake-calls"
case \$SHIM in
  sleep) touch "$work/building"; sleep 2 ;;
  configure) case " \$* " in *" --build "*) ;; *)
    echo "CMAKE_TOOLCHAIN_FILE:FILEPATH=\$PWD/cmake/mingw-i686.cmake" > "$work/builds/dist-i686/CMakeCache.txt"
    exit 0 ;; esac ;;
esac
echo "cmake: the build failed here" >&2
exit 1
SHIM
chmod +x "$work/bin/cmake"
dist() { PATH="$work/bin:$PATH" sh scripts/dist.sh "$@"; }

# A profile of one's own whose build fails: exit 1, the failure named with its log, the last
# dist folder kept, and no half-built folder left beside it.
output=$(SHIM=fail dist "$work/own" 2>&1) && fail "dist with a failing build succeeded"
case $output in
  *"dist: the i686 build in '$work/builds/dist-i686' failed; the end of its log,"*"cmake: the build failed here"*) ;;
  *) fail "a failing build is not named: $output" ;;
esac

# A profile saved with a UTF-8 byte-order mark is a profile like any other.
printf '\357\273\277' > "$work/marked"
cat "$work/own" >> "$work/marked"
output=$(SHIM=fail dist "$work/marked" 2>&1)
case $output in *"the i686 build"*"failed"*) ;; *) fail "a profile with a byte-order mark: $output" ;; esac

# A folder that an earlier dist configured is configured again without the toolchain (which
# CMake would warn of); one that fails is built afresh, once, with the toolchain.
rm -f "$work/cmake-calls"
mkdir -p "$work/builds/dist-i686"
echo "CMAKE_TOOLCHAIN_FILE:FILEPATH=$PWD/cmake/mingw-i686.cmake" > "$work/builds/dist-i686/CMakeCache.txt"
output=$(SHIM=configure dist "$work/own" 2>&1)
configures=$(grep -v -- --build "$work/cmake-calls")
case $(echo "$configures" | head -n 1) in
  *CMAKE_TOOLCHAIN_FILE*) fail "a configured folder is given the toolchain again: $configures" ;;
esac
case $(echo "$configures" | sed -n 2p) in
  *"-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake"*) ;;
  *) fail "the folder built afresh lacks the toolchain: $configures" ;;
esac
case $output in
  *"the build in '$work/builds/dist-i686' failed; building it afresh"*"the i686 build in"*) ;;
  *) fail "a broken folder is not rebuilt and named: $output" ;;
esac
# A folder configured for another toolchain is not reused.
echo "CMAKE_TOOLCHAIN_FILE:FILEPATH=/elsewhere/native.cmake" > "$work/builds/dist-i686/CMakeCache.txt"
output=$(SHIM=fail dist "$work/own" 2>&1)
case $output in
  *"is not configured with the i686 toolchain; building it afresh"*) ;;
  *) fail "a folder of another toolchain is reused: $output" ;;
esac

# A dist ended by SIGTERM while it builds leaves nothing beside the dist folder.
rm -f "$work/building"
SHIM=sleep PATH="$work/bin:$PATH" sh scripts/dist.sh "$work/own" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -e "$work/building" ] && break; sleep 0.05; done
[ -e "$work/building" ] || fail "the build never started"
kill -TERM "$pid"
wait "$pid"
[ $? -ne 0 ] || fail "a dist ended by SIGTERM exits with 0"

[ "$(cat "$DIST_DIR/marker" 2>/dev/null)" = last ] || fail "the last dist folder was changed"
[ "$(ls -A "$work/out")" = dist ] || fail "dist left beside its folder: $(ls -A "$work/out")"
exit $failed
