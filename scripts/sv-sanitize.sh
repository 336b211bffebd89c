#!/usr/bin/env bash
# The structural-variant detector's read-pair clustering under
# ThreadSanitizer and AddressSanitizer, outside the test command: builds the
# SV tests and the test driver twice (build-tsan/, build-asan/), runs the
# clustering tests (chunks on pools of 1 and 3 threads, per-call read-cache
# clones, the window state, the near-call passes) and then the default
# detector run on 8 threads over a simulated tumour-normal pair of the small
# reference. Under AddressSanitizer the leak check is on: the chunks' local
# breakend maps and every breakend record must be freed, the error path
# included (a malformed mate file ends the run with an exception). Any
# report fails.
#
#   scripts/sv-sanitize.sh [tsan|asan]...    (default: both)
#   SAN_JOBS=N  build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(tsan asan)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A simulated pair, made once for every run below.
cp data/ref.fa "$work/ref.fa"
samtools faidx "$work/ref.fa"
bwa index "$work/ref.fa" 2>/dev/null
scripts/simulate-tn.sh "$work/ref.fa" "$work/set" 11 10 24 >"$work/sim.log" 2>&1 || { cat "$work/sim.log"; exit 1; }

filter='SvReadPairsTest.*:SvClusterTest.*:PairWindow.*:SvBreakendsTest.*:SvConnectTest.*'
for kind in "${kinds[@]}"; do
  case $kind in
    tsan) flags="-fsanitize=thread -fno-omit-frame-pointer"
          export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
    asan) flags="-fsanitize=address -fno-omit-frame-pointer"
          export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" ;;
    *) echo "sv-sanitize: unknown kind $kind (tsan or asan)" >&2; exit 2 ;;
  esac
  out=$root/build-$kind
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags%% *}" >/dev/null
  cmake --build "$out" -j "${SAN_JOBS:-2}" --target test_sv driver_test
  "$out/tests/test_sv" --gtest_filter="$filter" 2>"$work/$kind.tests.log" ||
    { tail -60 "$work/$kind.tests.log"; echo "sv-sanitize: $kind: tests failed"; exit 1; }
  run=("$out/tests/driver_test" -t 8 -r "$work/ref.fa" -i "$work/set/tumor.bam" -i "$work/set/normal.bam"
       --algo _SVCall --tumor_sample TUMOR --normal_sample NORMAL)
  "${run[@]}" "$work/$kind.vcf.gz" 2>"$work/$kind.run.log" ||
    { tail -60 "$work/$kind.run.log"; echo "sv-sanitize: $kind: detector run failed"; exit 1; }
  for log in "$work/$kind.tests.log" "$work/$kind.run.log"; do
    if grep -q "Sanitizer" "$log"; then grep -A30 "Sanitizer" "$log" | head -80; echo "sv-sanitize: $kind: report"; exit 1; fi
  done
  echo "sv-sanitize: $kind passed"
done
