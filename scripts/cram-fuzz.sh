#!/usr/bin/env bash
# Long corruption loops of the CRAM codec, outside the test command: builds
# cramtool with the address and undefined-behaviour sanitizers (build-asan/)
# and runs its loops; any sanitizer report or crash fails the script.
#
#   scripts/cram-fuzz.sh [ROUNDS] [SEED]
#
# ROUNDS (default 100000) mutated and cut rANS streams, then ROUNDS / 10 cut
# and damaged copies of each CRAM file of Debian's htslib-test and of
# samtools-made CRAMs of data/slice.sam and of htslib-test SAMs, each decoded
# record by record against its FASTA.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100000}
seed=${2:-1}
out=$PWD/build-asan
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out" -j "${FUZZ_JOBS:-4}" --target cramtool
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$out/tests/cramtool" fuzz-rans "$rounds" "$seed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t=/usr/share/htslib-test/test
# FILE:FASTA pairs; the copies are decoded record by record against FASTA.
pairs=("$t/ce#5b_java.cram:$t/ce.fa" "$t/range.cram:$t/ce.fa" "$t/auxf#values_java.cram:$t/auxf.fa"
       "$t/xx#large_aux_java.cram:$t/xx.fa")
for v in 2.1 3.0; do
  samtools view -C -T data/ref.fa --output-fmt-option version=$v -o "$work/slice$v.cram" data/slice.sam
  pairs+=("$work/slice$v.cram:data/ref.fa")
  for s in "ce#5b" "xx#pair" "c1#noseq" "md#1" "auxf#values" "ce#unmap2"; do
    fa=$t/${s%%#*}.fa
    samtools view -C -T "$fa" --output-fmt-option version=$v -o "$work/$s$v.cram" "$t/$s.sam"
    pairs+=("$work/$s$v.cram:$fa")
  done
done
for p in "${pairs[@]}"; do
  TMPDIR=$work "$out/tests/cramtool" fuzz-file "${p%%:*}" $((rounds / 10)) "$seed" "${p#*:}"
done
echo "cram-fuzz: passed"
