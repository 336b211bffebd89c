#!/usr/bin/env bash
# Damaged-input loop, outside the test command: builds the driver with the
# address and undefined-behaviour sanitizers (build-asan/) and runs
# tests/fuzz/damaged.py over damaged CRAM indexes and files, index files and
# records of VCF inputs, gVCF inputs of the joint genotyper (and their
# headers without keys their records use), the parts given to merges (a
# record of a part given twice or dropped among them, a merge's output
# beside them), panels of normals,
# model files, FASTA references with their .fai, BAM files with reads past
# their contig's end or cut at their last block, BAM files (and the CRAM
# files made of them) with a read's position or CIGAR changed in place
# beside their index, BAM files beside an index that does not fit them
# (made before reads were added or after some were removed, or another
# file's) or whose .bai has its bins, chunks or bytes damaged, BAM files
# with records moved in place (out of order where the index leads, or with
# no index) whose printed fix is run, Dedup's score
# files short of a line or with a read name changed, BAM files with reads
# without bases (SEQ '*') read by the algorithms that read bases, the
# parts of the merges that add parts up (QualCal's tables, Dedup's metrics,
# TNsnv's call statistics) damaged or given as a wrong set, the ways on
# that the merges' refusals print run as printed, each case under a time
# limit. Prints the counts by outcome (wrong output,
# hang, sanitizer report, files left by a failed run, clear error,
# unaffected, changed: an output the damage explains, read against what was
# damaged) and every bad case.
#
#   scripts/damaged-inputs.sh [CASES] [SECONDS] [SEED] [KINDS]
#
# CASES defaults to 1600, SECONDS (per case) to 20, SEED to 1, KINDS (a
# comma-separated list of damaged.py's kinds) to all of them. FUZZ_JOBS
# (default 4) cases run at a time; FUZZ_TMPDIR (default /dev/shm) holds the
# scratch files. Bad cases are kept in build-asan/damaged-kept, the results
# in build-asan/damaged.json. A case whose input cannot be made (a command
# that makes it fails or passes the time limit, as on a loaded machine) is
# skipped and counted as such. A failure of the loop's own, Ctrl-C or a
# SIGTERM to this script stops the loop, which prints the counts of the
# cases that ended. Exit status 1 when a case ended in a wrong output, a
# hang, a sanitizer report or a leftover file, else 2 when the loop stopped
# before its last case.
set -euo pipefail
cd "$(dirname "$0")/.."
cases=${1:-1600}
seconds=${2:-20}
seed=${3:-1}
kinds=${4:-}
jobs=${FUZZ_JOBS:-4}
out=$PWD/build-asan

scratch_root=${FUZZ_TMPDIR:-/dev/shm}
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_root/driver-damaged.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out" -j "$jobs" --target driver modelfile
# Leaks are reported at exit; the process ends with the sanitizer's status.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rm -rf "$out/damaged-kept"
# The loop runs as a job of its own, so that a signal to this script reaches
# it before the scratch folder goes: it stops, kills the commands it runs
# and prints its counts.
python3 tests/fuzz/damaged.py --build "$out" --data data --work "$scratch/work" --cases "$cases" \
  --timeout "$seconds" --seed "$seed" --jobs "$jobs" --json "$out/damaged.json" --keep "$out/damaged-kept" \
  ${kinds:+--kinds "$kinds"} &
loop=$!
trap 'kill -TERM "$loop" 2>/dev/null || true' INT TERM
while :; do
  wait "$loop" && status=0 || status=$?
  kill -0 "$loop" 2>/dev/null || break
done
exit "$status"
