# One measurement point each: wrk against the site, pgbench -C against the database.
# Sourced by bench/run; expects $seconds and $work.

# threads_for CONNECTIONS: load generator threads, never more than connections or a quarter of
# the cores (the site and PostgreSQL need the rest).
threads_for() {
  local c=$1 t=$(( $(nproc) / 4 ))
  [ "$t" -ge 1 ] || t=1
  [ "$c" -lt "$t" ] && t=$c
  echo "$t"
}

# to_ms VALUE: wrk's "812.00us", "1.20ms" or "2.01s" in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# wrk_point PATH CONNECTIONS: prints "RPS P50_MS P99_MS NON2XX".
wrk_point() {
  local target=$1 c=$2 out
  out=$(wrk -t "$(threads_for "$c")" -c "$c" -d "${seconds}s" --latency "http://127.0.0.1:8080$target" 2>&1) ||
    { echo "$out" >&2; echo "0 0 0 0"; return; }
  echo "$out" >>"$work/wrk.log"
  local rps p50 p99 bad
  rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' <<<"$out")
  echo "${rps:-0} $p50 $p99 ${bad:-0}"
}

# pgbench_point SCRIPT CONNECTIONS USER [PORT]: transactions/s with a new connection per
# transaction, as the site opens one per page.
pgbench_point() {
  local script=$1 c=$2 user=$3 port=${4:-5432} out
  out=$(PGPASSWORD=$(cat "$bench_pw_file") "$pgbin/pgbench" -n -C -M extended -c "$c" \
    -j "$(threads_for "$c")" -T "$seconds" -f "$script" -h 127.0.0.1 -p "$port" -U "$user" \
    zorevovazez 2>&1) || { grep -m 3 -iE 'error|fatal' <<<"$out" >&2; echo 0; return; }
  echo "$out" >>"$work/pgbench.log"
  awk '/^tps = / { printf "%.0f", $3; exit }' <<<"$out"
}
