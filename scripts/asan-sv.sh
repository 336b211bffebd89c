#!/usr/bin/env bash
# The structural-variant tests under AddressSanitizer and LeakSanitizer,
# outside the test command: builds test_sv, the test driver and svconnect
# with -fsanitize=address (build-asan/) and runs the tests of test_sv (the
# command-line ones start the sanitized test driver, so the detector's whole
# run is checked too, its failure paths included). Every sanitized process
# writes its reports to a log directory; any report, a leak included, fails.
#
#   scripts/asan-sv.sh [GTEST_FILTER]
#
# ASAN_JOBS: build jobs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-asan
flags="-fsanitize=address -fno-omit-frame-pointer"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$out" -j "${ASAN_JOBS:-3}" --target test_sv driver_test svconnect
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$logs/asan"
status=0
(cd "$out" && "$out/tests/test_sv" --gtest_filter="${1:-*}") || status=$?
if compgen -G "$logs/asan*" >/dev/null; then
  cat "$logs"/asan*
  echo "asan-sv: sanitizer reports above"
  exit 1
fi
[ "$status" -eq 0 ] || { echo "asan-sv: tests failed"; exit "$status"; }
echo "asan-sv: passed"
