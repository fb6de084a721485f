#!/usr/bin/env bash
# Installs what is missing, builds the slot and the simulated upstream (nothing else), and runs
# them in the foreground:
#   - with config/slot.env present (or SLOT_CONFIG_FILE set), the slot alone against the upstream
#     that configuration names;
#   - otherwise the simulated upstream with the demo site, and the slot against it (demo/run-demo.sh).
# SIGTERM or SIGINT (Ctrl-C) stops both and waits for them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run

jobs=${SLOT_JOBS:-$(nproc 2>/dev/null || echo 4)}
build=build/release
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOT_BUILD_TESTS=OFF -DSLOT_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target qeva-sync-slot qeva-sim

config=${SLOT_CONFIG_FILE:-}
if [ -z "$config" ] && [ -f config/slot.env ]; then config=config/slot.env; fi
if [ -n "$config" ]; then
  echo "Slot: configuration $config"
  # exec: the slot itself receives SIGTERM and SIGINT and shuts down gracefully.
  exec "$build/src/cmd/qeva-sync-slot" --config "$config"
fi
exec demo/run-demo.sh "$build"
