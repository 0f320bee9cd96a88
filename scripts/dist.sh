#!/bin/sh
# A shipping build: both Windows DLLs (i686, the host's own architecture, and x86_64) and the
# Windows tools, in Release with the given key profile, stripped, checked, with the host
# developer's kit (header, guide, samples), a README of the bundle and a SHA-256 list.
#   sh scripts/dist.sh KEY_PROFILE_FILE
# The result goes to dist/ (or to $DIST_DIR), built in build/dist-<arch> (or below
# $DIST_BUILD_DIR). It is built in a fresh folder beside it, which
# replaces the last one only once every step has passed: a failed build leaves the last one.
set -eu
cd "$(dirname "$0")/.."
usage() { echo "usage: make dist KEY_PROFILE=FILE   (a key profile of your own)" >&2; exit 2; }
[ $# -eq 1 ] && [ -n "$1" ] || usage
profile=$1
if [ ! -f "$profile" ]; then
  echo "dist: no key profile at '$profile'" >&2
  exit 2
fi
profile=$(realpath "$profile")
dist=${DIST_DIR:-dist}

# The profile is compared with the test profile by what it holds, so that comments, spacing,
# the case of the key's digits or a repeated key do not pass the public key off as one's own.
verdict=$(cmake -DPROFILE="$profile" -DREFERENCE="$PWD/tests/keys/test-profile.txt" \
  -P cmake/KeyProfileCompare.cmake) || verdict=""
case $verdict in
  different) ;;
  same-key)
    echo "dist: '$profile' holds the test profile's cipher key, which is public; name a profile of your own" >&2
    exit 2 ;;
  same-check-text)
    echo "dist: '$profile' holds the test profile's check text, which is public; name a profile of your own" >&2
    exit 2 ;;
  "invalid "*)
    echo "dist: '$profile' is not a key profile: ${verdict#invalid }" >&2
    exit 2 ;;
  *)
    echo "dist: could not read the key profile '$profile'" >&2
    exit 2 ;;
esac

# Whatever ends the build (a failure, Ctrl-C, SIGTERM, a hang-up) removes the fresh folder;
# a replacement cut short between its two moves puts the last dist folder back.
mkdir -p "$(dirname "$dist")"
fresh=""
cleanup() {
  [ -z "$fresh" ] && return
  if [ -d "$fresh.old" ] && [ ! -e "$dist" ]; then mv "$fresh.old" "$dist"; fi
  rm -rf "$fresh" "$fresh.old"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fresh=$(mktemp -d "$(dirname "$dist")/.dist-new.XXXXXX")

tools="tarvimo-host tarvimo-store tarvimo-service"
# Configures and builds one architecture in its folder, its output in the folder's dist.log.
# The toolchain is given only to a new folder: a configured one keeps its own, and CMake
# warns of a toolchain given again.
build_arch() {
  build=$1
  arch=$2
  toolchain=""
  [ -f "$build/CMakeCache.txt" ] || toolchain="-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake"
  mkdir -p "$build"
  # shellcheck disable=SC2086  # $toolchain is one word or none
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release $toolchain \
    -DTARVIMO_KEY_PROFILE="$profile" -DTARVIMO_BUILD_TESTS=OFF -DTARVIMO_BUILD_BENCH=OFF \
    >"$build/dist.log" 2>&1 || return 1
  for target in tarvimo $tools; do
    cmake --build "$build" --target "$target" -j2 >>"$build/dist.log" 2>&1 || return 1
  done
}

for arch in i686 x86_64; do
  build="${DIST_BUILD_DIR:-build}/dist-$arch"
  # A folder left broken by an earlier dist (cut short, or configured for another source or
  # toolchain) is built afresh once; a fresh folder that still fails is named, with its log.
  reused=false
  if [ -f "$build/CMakeCache.txt" ]; then
    if grep -q "^CMAKE_TOOLCHAIN_FILE:[A-Z]*=.*/mingw-$arch.cmake$" "$build/CMakeCache.txt"; then
      reused=true
    else
      echo "dist: '$build' is not configured with the $arch toolchain; building it afresh" >&2
      rm -rf "$build"
    fi
  fi
  if ! build_arch "$build" "$arch"; then
    failed=true
    if $reused; then
      echo "dist: the build in '$build' failed; building it afresh" >&2
      rm -rf "$build"
      build_arch "$build" "$arch" && failed=false
    fi
    if $failed; then
      echo "dist: the $arch build in '$build' failed; the end of its log, $build/dist.log:" >&2
      tail -n 20 "$build/dist.log" | sed 's/^/  /' >&2
      exit 1
    fi
  fi
  version=$(sed -n 's/^#define TARVIMO_VERSION "\(.*\)"$/\1/p' "$build/generated/tarvimo_version.h")
  mkdir -p "$fresh/$arch"
  for file in Tarvimo.dll $(for tool in $tools; do echo "$tool.exe"; done); do
    "$arch-w64-mingw32-strip" --strip-all -o "$fresh/$arch/$file" "$build/bin/$file"
    python3 tests/check_version.py "$fresh/$arch/$file" "$version" >/dev/null
  done
  sh tests/check_exports.sh "$fresh/$arch/Tarvimo.dll" "$arch"
done

# The host developer's kit, in the layout the guide's links expect.
mkdir -p "$fresh/include" "$fresh/docs" "$fresh/samples/c" "$fresh/samples/python"
cp include/tarvimo.h "$fresh/include/"
cp docs/host-guide.md "$fresh/docs/"
cp samples/c/host.c "$fresh/samples/c/"
cp samples/python/host.py "$fresh/samples/python/"
sed "s/@VERSION@/$version/g" scripts/dist-readme.md.in > "$fresh/README.md"
(cd "$fresh" && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' | xargs sha256sum > SHA256SUMS)
chmod 755 "$fresh"

# Every step passed: the fresh folder takes the last one's place.
if [ -e "$dist" ]; then
  mv "$dist" "$fresh.old"
fi
mv "$fresh" "$dist"
rm -rf "$fresh.old"
fresh=""
echo "dist: built with the key profile '$profile' into '$dist':"
(cd "$dist" && find . -type f | sort | sed 's|^\./||' | xargs ls -l | awk '{print "  " $5 "\t" $9}')
