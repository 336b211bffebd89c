#!/usr/bin/env bash
# Writers that compress on a pool, under an overloaded machine, outside the
# test command: runs the tests that write BAM and VCF shards with pool
# compression and join them, COPIES processes at once (default: twice the
# cores), each repeating them REPEAT times (default 40), while as many busy
# loops as cores keep every thread of theirs being preempted. A block lost or
# written out of order shows as a failed comparison with the peers; a race
# on a slot as a crash. Any failure fails the script.
#
#   scripts/stress-pool-writers.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target test_bam test_vcf >/dev/null
cores=$(nproc)
copies=${COPIES:-$((2 * cores))}
repeat=${REPEAT:-40}
work=$(mktemp -d)
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for ((i = 0; i < cores; ++i)); do
  (while :; do :; done) &
  hogs+=($!)
done
pids=()
for ((k = 0; k < copies; ++k)); do
  if ((k % 2 == 0)); then
    "$build/tests/test_bam" --gtest_filter='ParallelBamWriter.*:BamWriter.WholeFileWithIndexMatchesSamtools' \
      --gtest_repeat="$repeat" >"$work/run$k.log" 2>&1 &
  else
    "$build/tests/test_vcf" --gtest_filter='VCFWriterTest.Shard*' --gtest_repeat="$repeat" >"$work/run$k.log" 2>&1 &
  fi
  pids+=($!)
done
failed=0
for k in "${!pids[@]}"; do
  if ! wait "${pids[$k]}"; then
    failed=1
    echo "run $k failed:"
    grep -v '^\[       OK \]\|^\[ RUN      \]' "$work/run$k.log" | grep -m 20 -A 6 'Failure\|error\|Segmentation' || tail -20 "$work/run$k.log"
  fi
done
((failed == 0)) || exit 1
echo "stress-pool-writers: $copies processes x $repeat repeats passed"
