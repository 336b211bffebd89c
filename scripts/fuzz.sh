#!/usr/bin/env bash
# Fuzzing, outside the test command: builds the libFuzzer targets of
# tests/fuzz with clang and the address and undefined-behaviour sanitizers,
# runs each for SECONDS (default 60) from a seed corpus made of data/, then
# runs the corruption loop through the driver (tests/fuzz/corrupt.py: damaged
# .bai, .tbi, .idx, BAM and VCF inputs, record counts checked against
# samtools and bcftools).
#
#   scripts/fuzz.sh [SECONDS] [CASES]
#
# CASES is the number of corruption cases (default 2000; 0 skips the loop).
# FUZZ_JOBS (default 4) targets or cases run at a time; FUZZ_TMPDIR (default
# /dev/shm) holds the scratch files. What is kept goes under build-fuzz/: the
# corpus grows from run to run in build-fuzz/corpus, crash inputs land in
# build-fuzz/crashes, corruption cases that went wrong in
# build-fuzz/corrupt-kept, logs in build-fuzz/logs. A crash input becomes a
# regression case of the normal tests.
#
# Exit status 1 when a target crashed, reported a sanitizer error or timed
# out, or a corruption case ended in exit 0 with a wrong record count.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cases=${2:-2000}
jobs=${FUZZ_JOBS:-4}
root=$PWD
out=$root/build-fuzz

# Scratch files of the targets and the corruption cases go to memory when it
# can be had: on a disk, writing a file per input makes fuzzing many times
# slower.
scratch_root=${FUZZ_TMPDIR:-/dev/shm}
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_root/driver-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target fuzz_targets
targets=$(cd "$out/tests/fuzz" && ls fuzz_* | sed 's/^fuzz_//')

rm -rf "$out/seeds" "$out/logs"
mkdir -p "$out/corpus" "$out/crashes" "$out/logs"
python3 tests/fuzz/seeds.py data "$out/seeds"

run_target() {
  local t=$1
  mkdir -p "$out/corpus/$t"
  # -close_fd_mask=3: the readers report bad input on standard error; the
  # fuzzer still prints crash reports.
  (cd "$out/logs" && "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -max_len=65536 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/crashes/$t-" \
    "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1)
}

echo "fuzz: $(echo $targets | wc -w) targets, ${seconds} s each, $jobs at a time"
failed=0
pids=()
names=()
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$out/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$out/corpus/$t" | wc -l)
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fuzz_$t: FAILED (status $status) after ${runs:-?} runs; see $log and $out/crashes/"
    grep -E 'ERROR:|runtime error:|SUMMARY' "$log" | head -5 | sed 's/^/  /'
    failed=1
  else
    echo "fuzz_$t: ${runs:-?} runs, ${cov:-?} edges covered, corpus $corpus inputs, no crash"
  fi
done

if [ "$cases" -gt 0 ]; then
  # The loop runs the driver and the test driver of the normal build.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target driver driver_test
  rm -rf "$out/corrupt-kept"
  python3 tests/fuzz/corrupt.py --build build --data data --work "$scratch/corrupt" --cases "$cases" --jobs "$jobs" \
    --json "$out/logs/corrupt.json" --keep "$out/corrupt-kept" | tee "$out/logs/corrupt.txt" || failed=1
fi
exit $failed
