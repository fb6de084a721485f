#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for FUZZ_SECONDS (default 60). A finding fails the script and leaves its
# crash-* file in the working directory.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOT_FUZZ=ON -DSLOT_SANITIZE=ON -DSLOT_BUILD_BENCH=OFF
cmake --build build/fuzz -j "$(nproc 2>/dev/null || echo 4)" --target kiln_filter_fuzz

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/kiln/filter/corpus/* "$corpus"/
./build/fuzz/tests/kiln/filter/kiln_filter_fuzz -max_total_time="$seconds" -max_len=1024 \
  -dict=tests/kiln/filter/filter_fuzz.dict "$corpus"
