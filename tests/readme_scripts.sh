#!/bin/sh
# Every host script the README shows (a block fenced as ```tvh) runs as it stands: the host
# reads it, warns of nothing and exits with 0, on a simulated machine of the test's own.
#   sh tests/readme_scripts.sh BIN_FOLDER
set -u
bin=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/tvm-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TARVIMO_MACHINE="$work/m"
mkdir -p "$TARVIMO_MACHINE"
# Each block into a file of its own: block-1.tvh, block-2.tvh, ...
awk -v dir="$work" '
  /^```tvh *$/ { n++; file = dir "/block-" n ".tvh"; printf "" > file; next }
  /^```/ && file != "" { close(file); file = ""; next }
  file != "" { print > file }
' README.md
blocks=$(ls "$work"/block-*.tvh 2>/dev/null)
[ -n "$blocks" ] || { echo "readme-scripts: README.md shows no \`\`\`tvh block" >&2; exit 1; }
failed=0
for block in $blocks; do
  output=$(timeout -k 5 60 "$bin/tarvimo-host" --module "$bin/libtarvimo.so" --script "$block" 2>&1)
  code=$?
  case $output in *"warning:"*) code="$code, with a warning" ;; esac
  if [ "$code" != 0 ]; then
    echo "readme-scripts: the README's script $(basename "$block") gives exit $code:" >&2
    sed 's/^/  | /' "$block" >&2
    printf '%s\n' "$output" | sed 's/^/  > /' >&2
    failed=1
  fi
done
exit $failed
