#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs the whole test suite.
#   SANITIZE=1  build with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and run the suite
#               and every fuzz target (its seed corpus, then FUZZ_SECONDS of new inputs, 30 s)
#   BUILD_DIR   the build folder (build, or build-sanitize with SANITIZE=1)
# Compiler output is cached with ccache (in ~/.cache/ccache), so a second run on the same machine
# compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
build=${BUILD_DIR:-build}
if [ "${SANITIZE:-0}" = 1 ]; then
  export CC=clang CXX=clang++
  # -O1 and line tables: what the sanitizers' reports need, at a fraction of the compile time.
  flags="-O1 -gline-tables-only -DNDEBUG"
  options+=(-DORVIX_SANITIZE=ON -DORVIX_FUZZ=ON -DORVIX_FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
            -DORVIX_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags")
  build=${BUILD_DIR:-build-sanitize}
fi
if command -v ccache >/dev/null; then
  # Paths below the checkout are hashed relative to it: clones in other folders share the cache.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja "${options[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
