#!/usr/bin/env bash
# Installs what is missing, builds the slot with warnings as errors, runs the whole test suite,
# then builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them again,
# and fuzzes the filter parser for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLOT_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

if [ "${SLOT_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSLOT_WERROR=ON -DSLOT_SANITIZE=ON -DSLOT_BUILD_BENCH=OFF
  cmake --build build/sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
fi

if [ "${SLOT_SKIP_FUZZ:-0}" != "1" ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} ./scripts/fuzz.sh
fi
