#!/usr/bin/env bash
# Runs every reader's fuzz target on the seed files of its format.
#   run-fuzzers.sh BIN_DIR SEED_DIR WORK_DIR [libFuzzer options...]
# Each target grows its own corpus in WORK_DIR/<format>-corpus; a finding leaves its input
# as WORK_DIR/<format>-crash-* (or leak-*, oom-*, timeout-*) and fails the run.
set -uo pipefail
bin=$1 seeds=$2 work=$3
shift 3
mkdir -p "$work"
status=0
for format in ppm bmp png jpg gif tif; do
  seed_dir=$work/$format-seeds corpus=$work/$format-corpus log=$work/$format.log
  rm -rf "$seed_dir"
  mkdir -p "$seed_dir" "$corpus"
  # Every test file of the format, the kept regression inputs among them.
  find "$seeds" -type f -iname "*.$format" -size -200k -exec cp -t "$seed_dir" {} +
  # Any one allocation over 2 GiB is a finding; the whole process may grow to 4 GiB, since the
  # sanitizer's allocator keeps freed memory of many sizes mapped, and a long run's resident
  # size once passed 2 GiB with 24 MiB of live heap.
  "$bin/fuzz_$format" -artifact_prefix="$work/$format-" -malloc_limit_mb=2048 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 "$@" "$corpus" "$seed_dir" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ $rc -ne 0 ]; then
    echo "fuzz_$format: FINDING after ${runs:-?} runs (exit $rc); log: $log"
    grep -A30 -m1 -E '^==[0-9]+==ERROR|^SUMMARY|runtime error' "$log" | head -40
    status=1
  else
    echo "fuzz_$format: ${runs:-?} runs, no finding"
  fi
done
exit $status
