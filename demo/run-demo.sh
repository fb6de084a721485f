#!/usr/bin/env bash
# Runs the demo: the simulated upstream serving demo/site, and the slot configured against it.
#   demo/run-demo.sh [BUILD_DIR]     (default build/release)
# State (credentials, the slot's data directory, the upstream's signing-key seed) lives in
# demo/.state and survives restarts; delete that directory to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
sim="$build/tools/sim/qeva-sim"
if [ ! -x "$sim" ]; then
  echo "qeva-sim is not built in $build; build first (cmake --build $build)" >&2
  exit 1
fi

state=demo/.state
mkdir -p "$state/config"
chmod 700 "$state"
umask 077
# Credentials are made per installation, never shipped: the terminal's client secret and the
# slot's 32-byte session key.
[ -s "$state/config/client_secret" ] || head -c 24 /dev/urandom | base64 | tr -d '\n=' > "$state/config/client_secret"
[ -s "$state/config/session_key" ] || head -c 32 /dev/urandom | base64 > "$state/config/session_key"
# The spa billing service's token, beside the configuration: calls to the spa route present it
# (see the README).
if [ ! -s "$state/config/spa-service.json" ]; then
  printf '{"version":1,"service_token":"%s"}\n' "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" \
    > "$state/config/spa-service.json"
fi

upstream_addr=${QEVA_SIM_LISTEN:-127.0.0.1:18090}
slot_addr=${SLOT_DEMO_LISTEN:-127.0.0.1:8090}
cat > "$state/config/slot.env" <<CONF
HTTP_ADDRESS=$slot_addr
SLOT_KL_DATA_DIR=../kl_data
QEVA_BASE_URL=http://$upstream_addr
QEVA_CLIENT_ID=sim-terminal
QEVA_CLIENT_SECRET_FILE=client_secret
SLOT_SESSION_KEY_FILE=session_key
QEVA_ALLOW_INSECURE_HTTP=true
SYNC_POLL_INTERVAL=1m
CONF

# Both run in the background so that this script can pass SIGTERM and SIGINT on to them (a shell
# runs no trap while it waits for a foreground command) and wait until both have ended.
pids=()
stop() {
  trap - INT TERM
  [ "${#pids[@]}" -gt 0 ] && kill -TERM "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap 'stop' EXIT

"$sim" --data demo/site --listen "$upstream_addr" --client-id sim-terminal \
  --client-secret-file "$state/config/client_secret" --key-seed-file "$state/upstream-key.seed" &
pids+=($!)

slot_bin=${SLOT_BIN:-}
if [ -z "$slot_bin" ]; then
  for candidate in "$build/src/cmd/qeva-sync-slot" "$build/src/cmd/slot" "$build/qeva-sync-slot"; do
    if [ -x "$candidate" ]; then slot_bin=$candidate; break; fi
  done
fi

cat <<INFO
Simulated upstream: http://$upstream_addr (demo users: admin, manager, engineer, viewer, frontdesk;
password: qeva-demo-pass). Try:
  curl -s -X POST -H 'Content-Type: application/json' \\
    -d "{\"client_id\":\"sim-terminal\",\"client_secret\":\"\$(cat $state/config/client_secret)\"}" \\
    http://$upstream_addr/api/qeva/v1/auth/client-token
INFO

if [ -n "$slot_bin" ]; then
  echo "Slot: http://$slot_addr (config $state/config/slot.env); stop with Ctrl-C or SIGTERM"
  "$slot_bin" --config "$state/config/slot.env" &
  pids+=($!)
else
  echo "The slot's executable is not built yet; the simulated upstream runs alone (Ctrl-C to stop)."
fi
# Returns when either process ends (or a signal arrives); the other one is then stopped too.
status=0
wait -n "${pids[@]}" || status=$?
exit "$status"
