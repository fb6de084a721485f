#!/usr/bin/env bash
# Soak figures of the slot under attack (not run by CI). The slot runs against the simulated
# upstream with the demo site. A normal client runs wrk against GET /healthz and an authenticated
# read (GET /api/qeva/v1/users/me) side by side: first unattacked, then while, for ATTACK_SECONDS,
# SLOW slow-body clients, IDLE idle keep-alives and BIG clients posting BIG_MIB MiB credential
# bodies attack together from 127.0.0.2 and up. Prints both runs' requests/s and p99, and the
# slot's peak resident memory and threads. Everything stays on loopback and stops by itself.
#
#   bench/http/soak.sh [BUILD_DIR]      (default: build)
# Settings through the environment: ATTACK_SECONDS (60), SLOW (1000), IDLE (10000), BIG (40),
# BIG_MIB (31), WRK_THREADS (2), WRK_CONNECTIONS (8), PORT_BASE (18190).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
SLOT_BENCH_TOOLS=1 ./scripts/install-deps.sh
cmake --build "$build" --target qeva-sync-slot qeva-sim kiln_http_soak_attack >/dev/null

attack_seconds=${ATTACK_SECONDS:-60}
slow=${SLOW:-1000}
idle=${IDLE:-10000}
big=${BIG:-40}
big_mib=${BIG_MIB:-31}
threads=${WRK_THREADS:-2}
conns=${WRK_CONNECTIONS:-8}
sim_port=${PORT_BASE:-18190}
slot_port=$((sim_port + 1))
# wrk runs while the attack is at full size: after a ramp, and ending before it.
ramp=5
measure=$((attack_seconds - ramp - 5))

# The attack's connections are descriptors here and in the slot; the slot raises its own soft
# limit to the hard one, so only the soft limit is raised here.
need=$((idle + slow + big + 2048))
ulimit -Sn "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$need" ]; then
  echo "open-file limit $(ulimit -n) is below $need; lower IDLE" >&2
  exit 1
fi

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mkdir -p "$work/config"
head -c 24 /dev/urandom | base64 | tr -d '\n=' >"$work/config/client_secret"
head -c 32 /dev/urandom | base64 >"$work/config/session_key"
cat >"$work/config/slot.env" <<CONF
HTTP_ADDRESS=127.0.0.1:$slot_port
SLOT_KL_DATA_DIR=../kl_data
QEVA_BASE_URL=http://127.0.0.1:$sim_port
QEVA_CLIENT_ID=sim-terminal
QEVA_CLIENT_SECRET_FILE=client_secret
SLOT_SESSION_KEY_FILE=session_key
QEVA_ALLOW_INSECURE_HTTP=true
SYNC_POLL_INTERVAL=1m
CONF

"$build/tools/sim/qeva-sim" --data demo/site --listen "127.0.0.1:$sim_port" --client-id sim-terminal \
  --client-secret-file "$work/config/client_secret" --key-seed-file "$work/upstream-key.seed" \
  >"$work/sim.log" 2>&1 &
pids+=($!)
wait_port "$sim_port"
"$build/src/cmd/qeva-sync-slot" --config "$work/config/slot.env" >"$work/slot.log" 2>&1 &
slot_pid=$!
pids+=("$slot_pid")
wait_port "$slot_port"

# Signed in once the mirror holds the users.
token=""
for _ in $(seq 1 300); do
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"username":"viewer","password":"qeva-demo-pass"}' "http://127.0.0.1:$slot_port/api/qeva/v1/auth/password" || true)
  token=$(printf '%s' "$reply" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] && break
  sleep 0.2
done
if [ -z "$token" ]; then
  echo "no login: $reply" >&2
  exit 1
fi
read_status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$slot_port/api/qeva/v1/users/me")
echo "authenticated read answers $read_status"

# Both wrk runs side by side for $1 seconds; prints "requests/s p99" for each.
normal_client() {
  wrk -t"$threads" -c"$conns" -d"$1s" --latency "http://127.0.0.1:$slot_port/healthz" >"$work/wrk-health.txt" &
  local a=$!
  wrk -t"$threads" -c"$conns" -d"$1s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$slot_port/api/qeva/v1/users/me" >"$work/wrk-read.txt" &
  local b=$!
  wait "$a" "$b"
  for f in health read; do
    awk -v name="$f" '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF} /Socket errors/ {err=$0}
      END {printf "  %-6s %10.0f req/s  p99 %-9s non-2xx %s %s\n", name, rps, p99, bad+0, err}' "$work/wrk-$f.txt"
  done
}

echo "== unattacked, ${measure}s"
normal_client "$measure"

echo "== attacked: $slow slow bodies, $idle idle keep-alives, $big x ${big_mib} MiB bodies for ${attack_seconds}s"
"$build/bench/http/kiln_http_soak_attack" "$slot_port" "$attack_seconds" "$slow" "$idle" "$big" "$big_mib" \
  >"$work/attack.txt" &
attack_pid=$!
pids+=("$attack_pid")
peak_threads=0
(
  while kill -0 "$attack_pid" 2>/dev/null; do
    awk '/^Threads:/ {print $2}' "/proc/$slot_pid/status"
    sleep 0.5
  done
) >"$work/threads.txt" &
pids+=($!)
sleep "$ramp"
echo "  open connections to the slot at full size: $(ss -Htn state established "( sport = :$slot_port )" | wc -l)"
normal_client "$measure"
wait "$attack_pid" || true
cat "$work/attack.txt"
peak_threads=$(sort -n "$work/threads.txt" | tail -1)
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$slot_pid/status")
echo "slot peak: resident memory $((peak_rss / 1024)) MB, threads $peak_threads"
