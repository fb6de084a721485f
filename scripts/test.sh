#!/usr/bin/env bash
# Installs what is missing, then runs the whole test suite in three stages, each in its own build
# folder so that no stage rebuilds another's objects:
#   release tests    build/test      RelWithDebInfo, warnings as errors, every test
#   sanitizer tests  build/sanitize  Debug under AddressSanitizer and UndefinedBehaviorSanitizer
#                                    (SLOT_SKIP_SANITIZE=1 skips it)
#   fuzz             build/fuzz      the filter parser for FUZZ_SECONDS (default 60); progress in
#                                    build/fuzz/fuzz.log (SLOT_SKIP_FUZZ=1 skips it)
# The script ends with one summary line per stage. A failing stage ends the script at once with a
# non-zero status, and its summary line says FAILED.
# SLOT_JOBS sets the parallelism of builds and tests (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test

jobs=${SLOT_JOBS:-$(nproc 2>/dev/null || echo 4)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

summary=()
stage=""      # the stage running now
stage_log=""  # its ctest log, for the counts
stage_start=0

begin() {
  stage=$1
  stage_log=${2:-}
  if [ -n "$stage_log" ]; then rm -f "$stage_log"; fi
  stage_start=$SECONDS
  echo "== $stage"
}
# What the stage's log says of its outcome: ctest's "N% tests passed, F tests failed out of T"
# line, or the fuzz script's last line (runs and crashes).
counts() {
  [ -n "$stage_log" ] && [ -f "$stage_log" ] || return 0
  if [ "$stage" = fuzz ]; then
    tail -n 1 "$stage_log" | sed 's/^fuzz: //'
  else
    grep -E 'tests passed, [0-9]+ tests? failed out of' "$stage_log" | tail -n 1 || true
  fi
}
end() {
  summary+=("$stage: ${1}, $((SECONDS - stage_start)) s")
  stage=""
  stage_log=""
}
report() {
  local status=$?
  if [ -n "$stage" ]; then
    local c
    c=$(counts)
    summary+=("$stage: FAILED (exit $status)${c:+; $c}, $((SECONDS - stage_start)) s")
  fi
  echo
  echo "== summary"
  for line in "${summary[@]}"; do echo "$line"; done
  exit "$status"
}
trap report EXIT

begin "release tests" build/test/ctest.log
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLOT_WERROR=ON "${launcher[@]}"
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" 2>&1 | tee build/test/ctest.log
end "$(counts)"

if [ "${SLOT_SKIP_SANITIZE:-0}" != "1" ]; then
  begin "sanitizer tests" build/sanitize/ctest.log
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSLOT_WERROR=ON -DSLOT_SANITIZE=ON \
    -DSLOT_BUILD_BENCH=OFF "${launcher[@]}"
  cmake --build build/sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs" 2>&1 | tee build/sanitize/ctest.log
  end "$(counts)"
else
  summary+=("sanitizer tests: skipped (SLOT_SKIP_SANITIZE=1)")
fi

if [ "${SLOT_SKIP_FUZZ:-0}" != "1" ]; then
  mkdir -p build/fuzz
  rm -f build/fuzz/script.log
  begin "fuzz" build/fuzz/script.log
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} ./scripts/fuzz.sh 2>&1 | tee build/fuzz/script.log
  end "$(counts)"
else
  summary+=("fuzz: skipped (SLOT_SKIP_FUZZ=1)")
fi
