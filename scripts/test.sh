#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the concurrency stress tests under ThreadSanitizer,
#   3. each fuzz target for a bounded time (clang + libFuzzer + ASan),
#   4. the whole suite in an ordinary optimised build (its ctest line closes the run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-20}

echo "== unit tests under ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE python

echo "== stress tests under TSan"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON
# Only the stress programs are built here: tests/<module>/<name>_stress_test.cpp is <module>_<name>.
stress_targets=()
for f in tests/*/*_stress_test.cpp; do
  stress_targets+=("$(basename "$(dirname "$f")")_$(basename "$f" .cpp)")
done
cmake --build build-tsan -j "$jobs" --target "${stress_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L stress \
  --no-tests=ignore

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZERS=ON -DQV_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$jobs"
scripts/run-fuzzers.sh build-fuzz "$fuzz_seconds"

echo "== all tests, optimised build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
