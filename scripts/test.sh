#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# DRIVER_CMAKE_ARGS: more settings for cmake, split on spaces (CI's are in
# .ci/cmake-args). JOBS: how many processors the build and the test runner
# use (default every one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "$0: JOBS wants a positive number, got '$jobs'" >&2; exit 2 ;; esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${DRIVER_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
