#!/usr/bin/env bash
# RSS growth per idle keep-alive connection at COUNT (10,000) connections, ours beside nginx,
# and the time a request on a fresh connection takes while they are held.
#   bench/idle_conns.sh build/release/cmd/web/web            (port 8080, under the ports lock)
#   bench/idle_conns.sh build/release/bench/http_bench_server
# The held connections must be opened within the server's 15 s idle time-out; they are.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_setup "$@"
count=${COUNT:-10000}
nginx_pids=$(pgrep -d, -P "$nginx_pid" || true)
nginx_pids=$nginx_pid${nginx_pids:+,$nginx_pids}

python3 "$bench_dir/idle_conns.py" "$ours_port" "$count" "$ours_pid" >"$work/ours.txt"
python3 "$bench_dir/idle_conns.py" "$nginx_port" "$count" "$nginx_pids" >"$work/nginx.txt"

get() { awk -v k="$2" '$1 == k {print $2}' "$1"; }
printf '%s idle keep-alive connections (%s workers, %s)\n' "$count" "$workers" "$mode"
for who in ours nginx; do
  printf '  %-5s: %6s KiB each, RSS %s -> %s KiB, fresh request median %s ms, max %s ms\n' "$who" \
    "$(get "$work/$who.txt" kib_per_conn)" "$(get "$work/$who.txt" rss_before_kib)" \
    "$(get "$work/$who.txt" rss_after_kib)" "$(get "$work/$who.txt" fresh_request_median_ms)" \
    "$(get "$work/$who.txt" fresh_request_max_ms)"
done
echo "RESULT idle_ours_kib_per_conn $(get "$work/ours.txt" kib_per_conn)"
echo "RESULT idle_nginx_kib_per_conn $(get "$work/nginx.txt" kib_per_conn)"
echo "RESULT idle_ours_fresh_request_ms $(get "$work/ours.txt" fresh_request_median_ms)"
echo "RESULT idle_nginx_fresh_request_ms $(get "$work/nginx.txt" fresh_request_median_ms)"
