#!/bin/sh
# Runs each fuzz target of a linux-fuzz build in turn, for FUZZ_SECONDS seconds each (60), or
# for FUZZ_RUNS executions each when that is set (and then for at most FUZZ_SECONDS when both
# are set); FUZZ_TARGETS names a subset and FUZZ_MAX_LEN the longest input. Each target
# starts from its seeds (fuzz/corpus/TARGET) and the inputs of earlier findings
# (fuzz/regressions/TARGET) and grows a corpus of its own under the build folder, outside
# git. A finding leaves its input there as crash-*, leak-*, timeout-* or oom-*, and the run
# fails once every target has had its turn.
set -u

build=${1:?usage: fuzz.sh BUILD-FOLDER}
seconds=${FUZZ_SECONDS:-}
runs=${FUZZ_RUNS:-}
targets=${FUZZ_TARGETS:-"command_text message device_info store_file usb_descriptors usb_tree service_request"}
here=$(cd "$(dirname "$0")/.." && pwd)
# Short allocation stacks and a 32 MB quarantine more than double the rate of the targets
# that allocate a piece for every field they read; a finding still shows where it happened.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=4:quarantine_size_mb=32}

# The longest input each target makes, in bytes (FUZZ_MAX_LEN sets one for all), well beyond
# the longest text its callers meet. A command line or a device record is far shorter than the
# messages, stick files and request runs of the others; the cost of an input grows with its
# length, so a shorter limit runs several times as many inputs for the same coverage.
max_len() {
  case "$1" in
    command_text | device_info) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

failed=""
for target in $targets; do
  program="$build/bin/tarvimo-fuzz-$target"
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  limit="-max_len=${FUZZ_MAX_LEN:-$(max_len "$target")}"
  [ -n "$runs" ] && limit="$limit -runs=$runs"
  [ -n "$seconds" ] || [ -z "$runs" ] && limit="$limit -max_total_time=${seconds:-60}"
  echo "fuzz: $target ($limit)"
  # A slow input (10 s) or one that needs more than 2 GB is a finding too.
  # shellcheck disable=SC2086
  if ! nice "$program" $limit -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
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
