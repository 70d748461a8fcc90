#!/usr/bin/env bash
# Requests/s and p99 latency of our 404 path beside nginx's `return 404`, same machine, same
# run, same worker count and wrk settings.
#   bench/http_404.sh build/release/cmd/web/web            (port 8080, under the ports lock)
#   bench/http_404.sh build/release/bench/http_bench_server
# Env: SECONDS_EACH (5), ROUNDS (3), CONNS (128), WRK_THREADS (4), WORKERS (nproc).
# The two servers take turns ROUNDS times so that load from elsewhere on the machine hits
# both alike; each figure is the median round.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
bench_setup "$@"
secs=${SECONDS_EACH:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-128}
wrk_threads=${WRK_THREADS:-4}

# wrk's "99%" latency line in milliseconds.
p99_ms() {
  awk '$1 == "99%" {v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.3f", v * f}' "$1"
}
rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }

run() {  # run NAME PORT ROUND
  wrk -t "$wrk_threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$2/no/such/page" \
    >"$work/$1.$3.txt"
  grep -q "Non-2xx or 3xx responses" "$work/$1.$3.txt" || { cat "$work/$1.$3.txt"; exit 1; }
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
wrk -t "$wrk_threads" -c "$conns" -d 2s "http://127.0.0.1:$ours_port/no/such/page" >/dev/null
wrk -t "$wrk_threads" -c "$conns" -d 2s "http://127.0.0.1:$nginx_port/no/such/page" >/dev/null
for round in $(seq 1 "$rounds"); do
  run ours "$ours_port" "$round"
  run nginx "$nginx_port" "$round"
  printf '  round %s: ours %s req/s p99 %s ms, nginx %s req/s p99 %s ms\n' "$round" \
    "$(rps "$work/ours.$round.txt")" "$(p99_ms "$work/ours.$round.txt")" \
    "$(rps "$work/nginx.$round.txt")" "$(p99_ms "$work/nginx.$round.txt")"
done
figure() {  # figure NAME rps|p99_ms
  for round in $(seq 1 "$rounds"); do "$2" "$work/$1.$round.txt"; echo; done | median
}
ours_rps=$(figure ours rps); nginx_rps=$(figure nginx rps)
ours_p99=$(figure ours p99_ms); nginx_p99=$(figure nginx p99_ms)
printf '404 path, %s connections, %s wrk threads, %s rounds of %s s, %s workers (%s); medians\n' \
  "$conns" "$wrk_threads" "$rounds" "$secs" "$workers" "$mode"
printf '  ours : %8s req/s  p99 %s ms\n' "$ours_rps" "$ours_p99"
printf '  nginx: %8s req/s  p99 %s ms\n' "$nginx_rps" "$nginx_p99"
echo "RESULT http404_ours_rps $ours_rps"
echo "RESULT http404_nginx_rps $nginx_rps"
echo "RESULT http404_ours_p99_ms $ours_p99"
echo "RESULT http404_nginx_p99_ms $nginx_p99"
echo "RESULT http404_rps_ratio $(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')"
