#!/usr/bin/env bash
# Long corruption loops of the CRAM codec, outside the test command: builds
# cramtool with the address and undefined-behaviour sanitizers (build-asan/)
# and runs its loops; any sanitizer report or crash fails the script.
#
#   scripts/cram-fuzz.sh [ROUNDS] [SEED]
#
# ROUNDS (default 100000) mutated and cut rANS streams, then ROUNDS / 10 cut
# and damaged copies of each CRAM file of Debian's htslib-test and of
# samtools-made CRAMs of data/slice.sam, walked container by container.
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
files=(/usr/share/htslib-test/test/*.cram)
for v in 2.1 3.0; do
  samtools view -C -T data/ref.fa --output-fmt-option version=$v -o "$work/slice$v.cram" data/slice.sam
  files+=("$work/slice$v.cram")
done
for f in "${files[@]}"; do
  TMPDIR=$work "$out/tests/cramtool" fuzz-file "$f" $((rounds / 10)) "$seed"
done
echo "cram-fuzz: passed"
