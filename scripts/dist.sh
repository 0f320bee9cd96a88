#!/bin/sh
# A shipping build: both Windows DLLs (i686, the host's own architecture, and x86_64) and the
# Windows tools, in Release with the given key profile, stripped, checked, with a SHA-256 list.
#   sh scripts/dist.sh KEY_PROFILE_FILE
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
if cmp -s "$profile" tests/keys/test-profile.txt; then
  echo "dist: '$profile' is the test profile, whose key is public; name a profile of your own" >&2
  exit 2
fi

rm -rf dist
mkdir -p dist
for arch in i686 x86_64; do
  build="build/dist-$arch"
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake" -DTARVIMO_KEY_PROFILE="$profile" \
    -DTARVIMO_BUILD_TESTS=OFF -DTARVIMO_BUILD_BENCH=OFF >/dev/null
  targets="tarvimo tarvimo-store"
  [ -d tools/tarvimo-service ] && targets="$targets tarvimo-service"
  for target in $targets; do cmake --build "$build" --target "$target" -j2 >/dev/null; done
  mkdir -p "dist/$arch"
  for file in "$build"/bin/*.dll "$build"/bin/*.exe; do
    "$arch-w64-mingw32-strip" --strip-all -o "dist/$arch/$(basename "$file")" "$file"
  done
  sh tests/check_exports.sh "dist/$arch/Tarvimo.dll" "$arch"
done
(cd dist && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' | xargs sha256sum > SHA256SUMS)
echo "dist: built with the key profile '$profile':"
(cd dist && ls -l */* | awk '{print "  " $5 "\t" $9}')
