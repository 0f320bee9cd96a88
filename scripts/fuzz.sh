#!/bin/sh
# Runs each fuzz target of a linux-fuzz build in turn, for FUZZ_SECONDS seconds each (60), or
# for FUZZ_RUNS executions each when that is set; FUZZ_TARGETS names a subset. Each target
# starts from its seeds (fuzz/corpus/TARGET) and the inputs of earlier findings
# (fuzz/regressions/TARGET) and grows a corpus of its own under the build folder, outside
# git. A finding leaves its input there as crash-*, leak-*, timeout-* or oom-*, and the run
# fails once every target has had its turn.
set -u

build=${1:?usage: fuzz.sh BUILD-FOLDER}
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
targets=${FUZZ_TARGETS:-"command_text message device_info store_file usb_descriptors usb_tree service_request"}
here=$(cd "$(dirname "$0")/.." && pwd)

failed=""
for target in $targets; do
  program="$build/bin/tarvimo-fuzz-$target"
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  if [ -n "$runs" ]; then limit="-runs=$runs"; else limit="-max_total_time=$seconds"; fi
  echo "fuzz: $target ($limit)"
  # A slow input (10 s) or one that needs more than 2 GB is a finding too.
  if ! nice "$program" "$limit" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$here/fuzz/corpus/$target" \
      $( [ -d "$here/fuzz/regressions/$target" ] && echo "$here/fuzz/regressions/$target" ) \
      >"$build/fuzz-$target.log" 2>&1; then
    echo "fuzz: $target FAILED, see $build/fuzz-$target.log and $findings/"
    failed="$failed $target"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' \
    "$build/fuzz-$target.log" | sed "s/^/fuzz: $target: /"
done

if [ -n "$failed" ]; then
  echo "fuzz: findings in$failed"
  exit 1
fi
echo "fuzz: no findings"
