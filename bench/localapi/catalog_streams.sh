#!/usr/bin/env bash
# Catalog event streams and the dictionary icon over HTTP (not run by CI), in one run beside the
# framework's own figures:
#  1. STREAMS concurrent "/api/slot/v1/runtime-catalog/events" streams on the slot's routes (route
#     gate, device token, a real catalog publisher): one publication must reach all of them; the
#     delivery times (p50, p99, max) and the server's resident memory with every stream open,
#     beside the same figures of the framework's bare stream server (bench/http), as ratios;
#  2. requests per second of the icon route (16 KiB icon used by 1,000 dictionary values) beside
#     "/api/health" of the same server, with wrk.
#
#   bench/localapi/catalog_streams.sh [BUILD_DIR]      (default: build)
# Settings through the environment: STREAMS (10000), WRK_THREADS (4), WRK_CONNECTIONS (64),
# WRK_DURATION (10s), PORT_BASE (18190).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target kiln_http_bench_server kiln_http_sse_clients device_bench_server >/dev/null

streams=${STREAMS:-10000}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}
port=${PORT_BASE:-18190}
kiln_port=$((port + 1))
token="bench-device-token-0123456789abcdef"

need=$((2 * streams + 1024))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((streams + 1024)) ]; then
  echo "open-file limit $(ulimit -n) is below $((streams + 1024)); lower STREAMS" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One stream run: prints the client's report and keeps it for the ratios.
streams_run() {  # name port pid [env...]
  local name=$1 p=$2 pid=$3
  shift 3
  echo "--- $name"
  env "$@" "$build/bench/http/kiln_http_sse_clients" "$p" "$streams" "$pid" | tee "$work/$name.txt"
}
figure() {  # file pattern field
  awk -v pat="$2" -v f="$3" '$0 ~ pat { gsub(/[^0-9.]/, "", $f); print $f; exit }' "$1"
}

echo "== $streams event streams, one publication (cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/bench/http/kiln_http_bench_server" "$kiln_port" >"$work/kiln.log" 2>&1 &
kiln_pid=$!
pids+=("$kiln_pid")
wait_port "$kiln_port"
streams_run kiln "$kiln_port" "$kiln_pid"
kill -INT "$kiln_pid"; wait "$kiln_pid" 2>/dev/null || true

"$build/bench/localapi/device_bench_server" "$port" >"$work/slot.log" 2>&1 &
slot_pid=$!
pids+=("$slot_pid")
wait_port "$port"
streams_run slot "$port" "$slot_pid" SSE_PATH=/api/slot/v1/runtime-catalog/events \
  "SSE_AUTHORIZATION=Bearer $token" $'SSE_OPEN_MARK=:1\nevent: catalog.available' \
  $'SSE_DELIVERED_MARK=:2\nevent: catalog.available'

k99=$(figure "$work/kiln.txt" "delivery time" 7)
s99=$(figure "$work/slot.txt" "delivery time" 7)
kmem=$(figure "$work/kiln.txt" "with streams open" 7)
smem=$(figure "$work/slot.txt" "with streams open" 7)
awk -v a="$s99" -v b="$k99" -v c="$smem" -v d="$kmem" 'BEGIN {
  printf "slot/kiln: p99 delivery %.1f ms / %.1f ms = %.2f; memory with streams open %.1f MiB / %.1f MiB = %.2f\n",
         a, b, (b > 0 ? a / b : 0), c, d, (d > 0 ? c / d : 0) }'

icon=$(awk '/^icon / { print $2 }' "$work/slot.log")
echo "== icon route and /api/health of the same server, wrk -t$threads -c$conns -d$duration"
rps() { awk '/Requests\/sec/ {print $2}'; }
health=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/api/health" | tee "$work/wrk-health.txt" | rps)
icons=$(wrk -t"$threads" -c"$conns" -d"$duration" -H "Authorization: Bearer $token" "http://127.0.0.1:$port$icon" |
  tee "$work/wrk-icon.txt" | rps)
echo "--- /api/health"; cat "$work/wrk-health.txt"
echo "--- icon"; cat "$work/wrk-icon.txt"
awk -v a="$icons" -v b="$health" 'BEGIN { printf "requests/s: icon %.0f, health %.0f, ratio %.1f %%\n", a, b, 100 * a / b }'
