#!/bin/sh
# The host guide read as its users read it:
# - every "host guide, section N: TITLE" that a sample's comments point to is a section of the
#   guide with that number and title, and every "section N" the guide names exists;
# - the guide and the bundle's README, which go to people without the source, name no
#   `make test`, elide no command, and give the tools only options their --help lists.
#   sh tests/docs_check.sh BIN_FOLDER
set -u
bin=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
failed=0
fail() { echo "docs-check: $*" >&2; failed=1; }
guide=docs/host-guide.md
bundle=scripts/dist-readme.md.in

# The comments of a file as one line: comment marks and line breaks become single blanks.
flat() { tr '\n' ' ' < "$1" | sed 's/[*#]/ /g; s/"""/ /g; s/  */ /g'; }
for sample in samples/c/host.c samples/python/host.py; do
  refs=$(flat "$sample" | grep -o 'host guide, section [0-9]*: [^.)]*')
  [ -n "$refs" ] || fail "$sample points to no section of the guide"
  printf '%s\n' "$refs" | while IFS= read -r ref; do
    heading=$(printf '%s' "$ref" | sed 's/^host guide, section \([0-9]*\): \(.*[^ ]\) *$/## \1. \2/')
    grep -qxF "$heading" "$guide" || { echo "docs-check: $sample: '$ref' is no heading of the guide" >&2; exit 1; }
  done || failed=1
done
for number in $(flat "$guide" | grep -o '[Ss]ections\{0,1\} [0-9][0-9]*' | grep -o '[0-9]*$' | sort -u); do
  grep -q "^## $number\. " "$guide" || fail "the guide names section $number, which it lacks"
done

# Code blocks of a Markdown file, one line each.
blocks() { awk '/^```/ { inside = !inside; next } inside' "$1"; }
for file in "$guide" "$bundle"; do
  grep -q 'make test' "$file" && fail "$file names 'make test'"
  elided=$(blocks "$file" | grep '\.\.\.\|…')
  [ -z "$elided" ] || fail "$file elides a command: $elided"
  # Each option given to a tool in a code block is one that tool's --help lists.
  blocks "$file" | grep '^tarvimo-[a-z]*\(\.exe\)\{0,1\} ' | while IFS= read -r line; do
    tool=$(printf '%s' "$line" | sed 's/^\(tarvimo-[a-z]*\).*/\1/')
    help=$("$bin/$tool" --help 2>&1)
    for option in $(printf '%s' "$line" | grep -o ' --[a-z-]*' ); do
      case $help in *"$option"*) ;; *) echo "docs-check: $file: $tool has no option $option: $line" >&2; exit 1 ;; esac
    done
  done || failed=1
done
exit $failed
