#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs the whole test suite.
#   SANITIZE=1  build and test with AddressSanitizer and UndefinedBehaviorSanitizer
#   BUILD_DIR   the build folder (build, or build-sanitize with SANITIZE=1)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
build=${BUILD_DIR:-build}
if [ "${SANITIZE:-0}" = 1 ]; then
  options+=(-DORVIX_SANITIZE=ON -DORVIX_BENCHMARKS=OFF)
  build=${BUILD_DIR:-build-sanitize}
fi
cmake -S . -B "$build" -G Ninja "${options[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
