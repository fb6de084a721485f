#!/usr/bin/env bash
# HTTP server figures (not run by CI):
#  1. requests per second of GET /api/health with wrk, our server beside nginx serving the same body
#     as a static file, with the same wrk settings;
#  2. STREAMS concurrent event streams on loopback: one published event must reach all of them;
#     prints the delivery times (p50, p99, max) and the server's resident memory.
#
#   bench/http/run.sh [BUILD_DIR]      (default: build)
# Settings through the environment: WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s),
# STREAMS (10000), PORT_BASE (18090).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
SLOT_BENCH_TOOLS=1 ./scripts/install-deps.sh
cmake --build "$build" --target kiln_http_bench_server kiln_http_sse_clients >/dev/null

threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}
streams=${STREAMS:-10000}
port=${PORT_BASE:-18090}
nginx_port=$((port + 1))

# Every stream is a descriptor on each side (the server and the client are separate processes).
need=$((streams + 1024))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$need" ]; then
  echo "open-file limit $(ulimit -n) is below $need; lower STREAMS" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

"$build/bench/http/kiln_http_bench_server" "$port" >"$work/server.log" 2>&1 &
server_pid=$!
wait_port "$port"

# nginx serves the very bytes our server answers, as a static file.
mkdir -p "$work/www/api" "$work/nginx"
# nginx workers drop to an unprivileged user; they must be able to read the file.
chmod 755 "$work"
curl -s "http://127.0.0.1:$port/api/health" >"$work/www/api/health"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/health { default_type application/json; }
  }
}
CONF
chmod -R a+rX "$work/www"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_port "$nginx_port"

echo "== GET /api/health, wrk -t$threads -c$conns -d$duration (cores: $(nproc))"
rps() { awk '/Requests\/sec/ {print $2}'; }
ours=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/api/health" | tee "$work/wrk-ours.txt" | rps)
theirs=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$nginx_port/api/health" | tee "$work/wrk-nginx.txt" | rps)
echo "--- our server"; cat "$work/wrk-ours.txt"
echo "--- nginx (static file)"; cat "$work/wrk-nginx.txt"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "requests/s: ours %.0f, nginx %.0f, ratio %.1f %%\n", a, b, 100 * a / b }'

echo "== $streams event streams, one published event"
"$build/bench/http/kiln_http_sse_clients" "$port" "$streams" "$server_pid"
