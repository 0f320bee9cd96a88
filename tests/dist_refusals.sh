#!/bin/sh
# make dist refuses, with exit code 2 and a message, a missing key profile and the test one
# (also copied under another name), before it builds anything.
set -u
cd "$(dirname "$0")/.."
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
cp tests/keys/test-profile.txt "$copy"
failed=0
for profile in "" /nonexistent/profile.txt tests/keys/test-profile.txt "$copy"; do
  output=$(sh scripts/dist.sh "$profile" 2>&1)
  code=$?
  if [ "$code" -ne 2 ] || [ -z "$output" ]; then
    echo "dist with profile '$profile': exit $code, output '$output'" >&2
    failed=1
  fi
done
exit $failed
