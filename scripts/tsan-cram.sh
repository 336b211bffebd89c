#!/usr/bin/env bash
# Threaded CRAM reading and writing under ThreadSanitizer, outside the test
# command: builds the CRAM tests and the driver with -fsanitize=thread
# (build-tsan/), runs the tests that share one reference cache and one index
# between threads, read slices ahead on a pool, share the decoded slices of
# several contigs between clones on threads, encode containers of one
# file on eight threads and encode slices and blocks on a pool, then the
# driver reading a CRAM and writing one on 8 threads. Any report fails.
#
#   scripts/tsan-cram.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-tsan
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$out" -j "${TSAN_JOBS:-4}" --target test_cram driver
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$out/tests/test_cram" --gtest_filter='CramRefCache.*:CramReaderTest.ClonesDecodeOnThreads:CramReaderTest.RegionQueriesEqualThePeer:CramReaderTest.SlicesOfSeveralContigsAreDecodedOnce:CramEncodeTest.ContainersEncodeOnThreads:CramEncodeTest.PooledWriterGivesTheBytesOfOneThread'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$out/driver" -t 8 -r data/ref.fa -i data/sample.cram --algo ReadWriter "$work/out.bam" 2>"$work/log" ||
  { cat "$work/log"; exit 1; }
if grep -q "ThreadSanitizer" "$work/log"; then cat "$work/log"; exit 1; fi
"$out/driver" -t 8 -r data/ref.fa -i data/sample.bam --algo ReadWriter "$work/out.cram" 2>"$work/log" ||
  { cat "$work/log"; exit 1; }
if grep -q "ThreadSanitizer" "$work/log"; then cat "$work/log"; exit 1; fi
echo "tsan-cram: passed"
