#!/usr/bin/env bash
# Installs what is missing, builds the slot and runs it in the foreground on its embedded defaults.
# Without a configured upstream it starts the simulated upstream with the demo dataset first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"

if [ -x demo/run-demo.sh ]; then
  exec demo/run-demo.sh build/release
fi
echo "The slot's entry point is not built yet; the test suite shows what exists: ./scripts/test.sh" >&2
