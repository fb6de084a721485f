#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz and runs each for FUZZ_SECONDS (default 60). The fuzzer's progress goes to
# build/fuzz/fuzz.log; a finding fails the script and leaves its crash-* file in
# build/fuzz/artifacts. The last line printed is the summary: runs and crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${SLOT_JOBS:-$(nproc 2>/dev/null || echo 4)}
build=build/fuzz
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOT_FUZZ=ON -DSLOT_SANITIZE=ON -DSLOT_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target kiln_filter_fuzz

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/kiln/filter/corpus/* "$corpus"/
log=$build/fuzz.log
artifacts=$build/artifacts
mkdir -p "$artifacts"
echo "fuzz: running kiln_filter_fuzz for ${seconds}s; progress in $log"
status=0
"./$build/tests/kiln/filter/kiln_filter_fuzz" -max_total_time="$seconds" -max_len=1024 \
  -dict=tests/kiln/filter/filter_fuzz.dict -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
# libFuzzer stops at its first finding and names the file it wrote.
crashes=$(grep -c 'Test unit written to' "$log" || true)
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log" >&2
  grep 'Test unit written to' "$log" >&2 || true
  echo "fuzz: FAILED (exit $status), ${crashes} crash(es); see $log"
  exit "$status"
fi
echo "fuzz: ${runs:-?} runs in ${seconds}s, 0 crashes"
