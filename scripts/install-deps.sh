#!/bin/sh
# Installs from Debian's packages whatever the build, the tests and the benchmarks need and
# is missing; with the argument "demo", only what the demo builds and runs (the Linux module
# and tools); with "fuzz", also clang and its libFuzzer and sanitizer runtimes.
# Run as root (or with sudo available) on a Debian machine.
set -eu

need=""
want() { need="$need $1"; }

command -v cmake >/dev/null 2>&1 || want cmake
command -v make >/dev/null 2>&1 || want make
command -v g++ >/dev/null 2>&1 || want g++
add_i386=""
if [ "${1:-}" != demo ]; then
  command -v objdump >/dev/null 2>&1 || want binutils
  [ -f /usr/include/gtest/gtest.h ] || want libgtest-dev
  [ -f /usr/src/googletest/CMakeLists.txt ] || want googletest
  [ -f /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev
  [ -f /usr/include/openssl/blowfish.h ] || want libssl-dev
  command -v openssl >/dev/null 2>&1 || want openssl
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || want g++-mingw-w64-x86-64-posix
  command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || want g++-mingw-w64-i686-posix
  [ -x /usr/lib/wine/wine64 ] || want wine64
  # 32-bit Wine runs the tests of the i686 build; its package comes from the i386 architecture.
  if [ ! -x /usr/lib/wine/wine ]; then
    want wine32:i386
    dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes
  fi
  # The durable-save benchmark compares with SQLite; nothing else links it.
  [ -f /usr/include/sqlite3.h ] || want libsqlite3-dev
fi
if [ "${1:-}" = fuzz ]; then
  command -v clang++-14 >/dev/null 2>&1 || want clang-14
  ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    want libclang-rt-14-dev
fi

if [ -z "$need" ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "install-deps: installing$need"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_i386" ]; then
  echo "install-deps: adding the i386 architecture for 32-bit Wine"
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $need
