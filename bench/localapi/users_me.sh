#!/usr/bin/env bash
# Figures of the authenticated request path over the real slot (not run by CI):
#  1. wrk on the slot's own GET /api/health, then on GET /api/qeva/v1/users/me with an admin
#     bearer, same settings, same run; the second as a share of the first;
#  2. the same /users/me with one connection, with the slot's CPU time per request (from
#     /proc/PID/stat) and requests per busy core;
#  3. with perf installed, the share of the slot's CPU samples in the signature check during (2).
#
#   bench/localapi/users_me.sh [BUILD_DIR]      (default: build)
# Settings through the environment: WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s),
# PORT_BASE (18290), PERF_TOP (print that many of the hottest symbols of run 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
./scripts/install-deps.sh bench-tools
cmake --build "$build" --target qeva-sim qeva-sync-slot >/dev/null

threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}
port=${PORT_BASE:-18290}
upstream_port=$((port + 1))

work=$(mktemp -d)
sim_pid=""
slot_pid=""
cleanup() {
  [ -n "$slot_pid" ] && kill -INT "$slot_pid" 2>/dev/null && wait "$slot_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

umask 077
mkdir -p "$work/config"
head -c 24 /dev/urandom | base64 | tr -d '\n=' >"$work/config/client_secret"
head -c 32 /dev/urandom | base64 >"$work/config/session_key"
cat >"$work/config/slot.env" <<CONF
HTTP_ADDRESS=127.0.0.1:$port
SLOT_KL_DATA_DIR=../kl_data
QEVA_BASE_URL=http://127.0.0.1:$upstream_port
QEVA_CLIENT_ID=sim-terminal
QEVA_CLIENT_SECRET_FILE=client_secret
SLOT_SESSION_KEY_FILE=session_key
QEVA_ALLOW_INSECURE_HTTP=true
SYNC_POLL_INTERVAL=1m
CONF

"$build/tools/sim/qeva-sim" --data demo/site --listen "127.0.0.1:$upstream_port" --client-id sim-terminal \
  --client-secret-file "$work/config/client_secret" --key-seed-file "$work/upstream-key.seed" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
"$build/src/cmd/qeva-sync-slot" --config "$work/config/slot.env" >"$work/slot.log" 2>&1 &
slot_pid=$!

ready=""
for _ in $(seq 1 300); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/readyz")" = "200" ]; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "the slot did not become ready; log:" >&2; tail -20 "$work/slot.log" >&2; exit 1; }

login=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"qeva-demo-pass","app_code":"qeva_terminal"}' \
  "http://127.0.0.1:$port/api/qeva/v1/auth/password")
token=$(printf '%s' "$login" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed: $login" >&2; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/qeva/v1/users/me")
[ "$code" = "200" ] || { echo "/users/me answered $code" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$slot_pid/stat"; }
rps() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }

health=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/api/health" | rps)
before=$(cpu_ticks)
me=$(wrk -t"$threads" -c"$conns" -d"$duration" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/qeva/v1/users/me" | rps)
after=$(cpu_ticks)
secs=${duration%s}
hz=$(getconf CLK_TCK)
echo "wrk -t$threads -c$conns -d$duration"
echo "  /api/health        $health req/s"
echo "  /users/me          $me req/s, $(awk -v a="$before" -v b="$after" -v hz="$hz" -v s="$secs" 'BEGIN{printf "%.1f", (b-a)/hz/s}') cores busy"
echo "  share              $(awk -v m="$me" -v h="$health" 'BEGIN{printf "%.1f %%", 100*m/h}')"

perf_out="$work/perf.data"
have_perf=""
if command -v perf >/dev/null && perf record -q -o "$perf_out.probe" -p "$slot_pid" -- sleep 0.1 >/dev/null 2>&1; then
  have_perf=1
fi
one_cpu() {  # URL [header]: one connection; prints "req/s ms-per-request req/s-per-busy-core"
  local b a r
  b=$(cpu_ticks)
  r=$(wrk -t1 -c1 -d"$duration" ${2:+-H "$2"} "$1" | rps)
  a=$(cpu_ticks)
  awk -v r="$r" -v a="$b" -v b="$a" -v hz="$hz" -v s="$secs" 'BEGIN{
    cpu=(b-a)/hz; n=r*s; printf "%s req/s, %.3f ms CPU per request, %.0f req/s per busy core\n", r, 1000*cpu/n, n/cpu }'
}
echo "wrk -t1 -c1 -d$duration"
echo "  /api/health        $(one_cpu "http://127.0.0.1:$port/api/health")"
before=$(cpu_ticks)
if [ -n "$have_perf" ]; then
  perf record -q ${PERF_CALLERS:+-g} -o "$perf_out" -p "$slot_pid" -- sleep "$secs" >/dev/null 2>&1 &
  perf_pid=$!
fi
one=$(wrk -t1 -c1 -d"$duration" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/qeva/v1/users/me" | rps)
after=$(cpu_ticks)
[ -n "$have_perf" ] && wait "$perf_pid" || true
awk -v r="$one" -v a="$before" -v b="$after" -v hz="$hz" -v s="$secs" 'BEGIN{
  cpu=(b-a)/hz; n=r*s;
  printf "  /users/me          %s req/s, %.3f ms CPU per request, %.0f req/s per busy core\n", r, 1000*cpu/n, n/cpu }'
if [ -n "$have_perf" ]; then
  # The signature check is the only work of the crypto library on this path (its symbols are
  # stripped, so it is counted by library).
  share=$(perf report -i "$perf_out" --no-children --sort dso --stdio 2>/dev/null |
    awk '/libcrypto/ {gsub("%","",$1); s+=$1} END {printf "%.2f", s}')
  echo "  signature checks   $share % of the slot's CPU samples"
  if [ -n "${PERF_TOP:-}" ]; then
    perf report -i "$perf_out" ${PERF_CALLERS:+--children -g none} --sort symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -"$PERF_TOP"
  fi
fi
