#!/bin/sh
# A shipping build: both Windows DLLs (i686, the host's own architecture, and x86_64) and the
# Windows tools, in Release with the given key profile, stripped, checked, with the host
# developer's kit (header, guide, samples), a README of the bundle and a SHA-256 list.
#   sh scripts/dist.sh KEY_PROFILE_FILE
# The result goes to dist/ (or to $DIST_DIR). It is built in a fresh folder beside it, which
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

mkdir -p "$(dirname "$dist")"
fresh=$(mktemp -d "$(dirname "$dist")/.dist-new.XXXXXX")
trap 'rm -rf "$fresh"' EXIT
for arch in i686 x86_64; do
  build="build/dist-$arch"
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake" -DTARVIMO_KEY_PROFILE="$profile" \
    -DTARVIMO_BUILD_TESTS=OFF -DTARVIMO_BUILD_BENCH=OFF >/dev/null
  tools="tarvimo-host tarvimo-store tarvimo-service"
  for target in tarvimo $tools; do cmake --build "$build" --target "$target" -j2 >/dev/null; done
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
  old="$fresh.old"
  mv "$dist" "$old"
  mv "$fresh" "$dist"
  rm -rf "$old"
else
  mv "$fresh" "$dist"
fi
trap - EXIT
echo "dist: built with the key profile '$profile' into '$dist':"
(cd "$dist" && find . -type f | sort | sed 's|^\./||' | xargs ls -l | awk '{print "  " $5 "\t" $9}')
