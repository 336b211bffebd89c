#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# DRIVER_CMAKE_ARGS: more settings for cmake, split on spaces (CI's are in
# .ci/cmake-args).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${DRIVER_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
