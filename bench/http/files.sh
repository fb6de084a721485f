#!/usr/bin/env bash
# File serving figures (not run by CI), over the framework's file serving in the bench server:
#  1. DOWNLOADS concurrent downloads of one 100 MiB file: the server's resident memory growth (peak
#     during the run over the figure before it) and the aggregate rate;
#  2. a one-byte range of that file: 206, latency median (wrk, one connection);
#  3. a 64 KiB file under wrk, beside nginx serving the same file, with the same wrk settings.
#
#   bench/http/files.sh [BUILD_DIR]      (default: build)
# Settings through the environment: DOWNLOADS (64), WRK_THREADS (4), WRK_CONNECTIONS (64),
# WRK_DURATION (10s), PORT_BASE (18290).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target kiln_http_bench_server >/dev/null

downloads=${DOWNLOADS:-64}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}
port=${PORT_BASE:-18290}
nginx_port=$((port + 1))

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
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

mkdir -p "$work/www/bench/files"
chmod 755 "$work"
files="$work/www/bench/files"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$files/big.bin"
head -c $((64 * 1024)) /dev/urandom >"$files/small.bin"
cat "$files/big.bin" >/dev/null  # in the page cache before anything is timed
chmod -R a+rX "$work/www"

FILES_DIR="$files" "$build/bench/http/kiln_http_bench_server" "$port" >"$work/server.log" 2>&1 &
server_pid=$!
wait_port "$port"
curl -s -o /dev/null "http://127.0.0.1:$port/bench/files/small.bin"

echo "== $downloads concurrent downloads of 100 MiB (cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
before=$(kib "$server_pid" VmRSS)
start=$(date +%s.%N)
for i in $(seq 1 "$downloads"); do
  curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port/bench/files/big.bin" \
    >"$work/dl.$i" &
done
wait $(jobs -p | grep -v "^$server_pid$") 2>/dev/null || true
end=$(date +%s.%N)
peak=$(kib "$server_pid" VmHWM)
ok=$(cat "$work"/dl.* | awk -v want=$((100 * 1024 * 1024)) '$1 == 200 && $2 == want' | wc -l)
awk -v n="$downloads" -v ok="$ok" -v s="$start" -v e="$end" -v b="$before" -v p="$peak" 'BEGIN {
  mb = n * 100 * 1024 * 1024 / 1e6
  printf "complete downloads: %d of %d; %.0f MB in %.2f s = %.0f MB/s aggregate\n", ok, n, mb, e - s, mb / (e - s)
  printf "server resident memory: %.1f MiB before, peak %.1f MiB, growth %.1f MiB\n",
         b / 1024, p / 1024, (p - b) / 1024 }'

echo "== one-byte range, wrk -t1 -c1 -d$duration --latency"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Range: bytes=0-0" "http://127.0.0.1:$port/bench/files/big.bin")
echo "status: $code"
wrk -t1 -c1 -d"$duration" --latency -H "Range: bytes=0-0" "http://127.0.0.1:$port/bench/files/big.bin" |
  tee "$work/wrk-range.txt" | awk '/Latency Distribution/ { on = 1 } on && /50%/ { print "median latency: " $2 }'

rps() { awk '/Requests\/sec/ {print $2}'; }
echo "== 64 KiB file, wrk -t$threads -c$conns -d$duration"
ours=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$port/bench/files/small.bin" |
  tee "$work/wrk-ours.txt" | rps)
echo "--- our server"; cat "$work/wrk-ours.txt"
if command -v nginx >/dev/null; then
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  wait_port "$nginx_port"
  theirs=$(wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$nginx_port/bench/files/small.bin" |
    tee "$work/wrk-nginx.txt" | rps)
  echo "--- nginx (static file)"; cat "$work/wrk-nginx.txt"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "requests/s: ours %.0f, nginx %.0f, ratio %.1f %%\n", a, b, 100 * a / b }'
else
  echo "nginx is not installed: requests/s ours $ours"
fi
