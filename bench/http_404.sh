#!/usr/bin/env bash
# Requests/s and p99 latency of our 404 path beside nginx's `return 404`, same machine, same
# run, same worker count and wrk settings.
#   bench/http_404.sh build/release/cmd/web/web            (port 8080, under the ports lock)
#   bench/http_404.sh build/release/bench/http_bench_server [pool|shared]
# Env: SECONDS_EACH (10), CONNS (128), WRK_THREADS (4), WORKERS (nproc).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
[ $# -ge 1 ] || { sed -n '2,7p' "$0"; exit 2; }
lock_ports_if_web "$@"
bin=$(realpath "$1")
mode=${2:-pool}
secs=${SECONDS_EACH:-10}
conns=${CONNS:-128}
wrk_threads=${WRK_THREADS:-4}
workers=${WORKERS:-$(nproc)}
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d /tmp/davnopis-bench.XXXXXX)
trap stop_all EXIT

start_ours "$bin" "$mode"
start_nginx "$workers"

# wrk's "99%" latency line in milliseconds.
p99_ms() {
  awk '$1 == "99%" {v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.3f", v * f}' "$1"
}
rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }

run() {  # run NAME PORT
  wrk -t "$wrk_threads" -c "$conns" -d 2s "http://127.0.0.1:$2/no/such/page" >/dev/null
  wrk -t "$wrk_threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$2/no/such/page" \
    >"$work/$1.txt"
  grep -q "Non-2xx or 3xx responses" "$work/$1.txt" || { cat "$work/$1.txt"; exit 1; }
}
run ours "$ours_port"
run nginx "$nginx_port"

ours_rps=$(rps "$work/ours.txt"); nginx_rps=$(rps "$work/nginx.txt")
ours_p99=$(p99_ms "$work/ours.txt"); nginx_p99=$(p99_ms "$work/nginx.txt")
printf '404 path, %s connections, %s wrk threads, %s s each, %s workers (%s)\n' \
  "$conns" "$wrk_threads" "$secs" "$workers" "$mode"
printf '  ours : %8s req/s  p99 %s ms\n' "$ours_rps" "$ours_p99"
printf '  nginx: %8s req/s  p99 %s ms\n' "$nginx_rps" "$nginx_p99"
echo "RESULT http404_ours_rps $ours_rps"
echo "RESULT http404_nginx_rps $nginx_rps"
echo "RESULT http404_ours_p99_ms $ours_p99"
echo "RESULT http404_nginx_p99_ms $nginx_p99"
echo "RESULT http404_rps_ratio $(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')"
