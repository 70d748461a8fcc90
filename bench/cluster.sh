#!/usr/bin/env bash
# Pages per second through the recipe's balancer with one database server and with two: two
# site hosts (4 PgBouncers each) behind the balancer, both reading from the primary, then one
# of them from a replica instead. The two set-ups alternate for several rounds on the same
# hosts, so both meet the same machine; medians are printed. Each is measured twice: with the
# recipe's pooling, and with PgBouncer closing each backend after one page (server_lifetime 0,
# session pooling), so that every page costs the database server a new backend, as without
# PgBouncer; there the server's postmaster, which starts backends one by one, is the limit. Hosts are network namespaces
# (tests/cluster/hosts.sh), so it needs root; nothing uses the shared ports.
#   bench/cluster.sh [WEB_BIN]      default build/release/cmd/web/web
# DAVNOPIS_BENCH_SECONDS a point (10), DAVNOPIS_BENCH_ROUNDS rounds (3). Prints RESULT lines,
# and each daemon kind's share of the CPU time in the last round of each set-up (the load
# generator, wrk on the reader's host, is not counted).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/cluster/hosts.sh"
source "$root/tests/cluster/cluster.sh"
web=$(realpath "${1:-$root/build/release/cmd/web/web}")
recipe=$root/deploy/cluster single=$root/deploy source_dir=$root
pgbin=/usr/lib/postgresql/15/bin
seconds=${DAVNOPIS_BENCH_SECONDS:-10}
rounds=${DAVNOPIS_BENCH_ROUNDS:-3}
bouncers=4
[ "$(id -u)" -eq 0 ] || { echo "bench/cluster.sh: needs root for its network namespaces" >&2; exit 1; }
[ -x "$web" ] || { echo "bench/cluster.sh: no site binary at $web" >&2; exit 1; }

hosts_sweep davnopis-bc
hosts_prefix=davnopis-bc$$
cluster_dir=$(mktemp -d /tmp/davnopis-bench-cluster.XXXXXX)
trap 'hosts_remove; rm -rf "$cluster_dir"' EXIT
trap 'exit 1' INT TERM HUP
say() { printf '==> %s\n' "$*" >&2; }

say "hosts: primary db1, replica db2, site hosts s1 and s2, balancer lb, reader rd"
for h in lb db1 db2 s1 s2 rd; do host_add "$h" "$(octet_of "$h")"; done
cluster_prepare
db_primary_make db1 31 300
db_admin db1 -d zorevovazez -c 'vacuum analyze articles' >/dev/null
db_replica_make db2 db1
db_streaming db1 1
for s in s1 s2; do site_make "$s" db1 "$bouncers"; site_host_start "$s"; done
balancer_make lb s1 s2
# The reader stands for many readers: exempt it from the per-address limits, as the recipe
# exempts the balancer's own host.
sed -i 's|^\( *\)127.0.0.1 "";|\1127.0.0.1 "";\n\1192.0.2.100 "";|' "$cluster_dir/lb/nginx.conf"
balancer_start lb

# use_db HOST DB POOLING: points HOST's PgBouncers at DB, pooling (pooled) or a backend per
# page (fresh), and reloads them.
use_db() {
  local pgb=$cluster_dir/$1/pgbouncer f
  DAVNOPIS_PGBOUNCER_CONF=$pgb DAVNOPIS_PGBOUNCER_RUN=$pgb/run DAVNOPIS_PGBOUNCER_LOG=$pgb \
    "$recipe/site-pgbouncer-setup.sh" "$(addr_of "$2")" "$bouncers" >/dev/null
  if [ "$3" = fresh ]; then
    sed -i -e 's/^pool_mode = .*/pool_mode = session/' -e 's/^server_lifetime = .*/server_lifetime = 0/' \
      "$pgb"/pgbouncer-*.ini
  fi
  for f in "$pgb"/run/pgbouncer-*.pid; do kill -HUP "$(cat "$f")"; done
  sleep 1
  site_serves_steadily "$1"
}

# cpu_ticks: "HOST COMMAND TICKS" for every process on the hosts, with the time of the children
# it has reaped (a backend that lived for one page counts for its postmaster).
cpu_ticks() {
  local h pid
  for h in db1 db2 s1 s2 lb; do
    for pid in $(ip netns pids "$(ns_of "$h")"); do
      awk -v h="$h" '{ sub(/^[0-9]+ \(/, ""); c = $0; sub(/\).*/, "", c); sub(/^[^)]*\) /, "")
                       print h, c, $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true
    done
  done
}

# point PATH: requests per second through the balancer (0 if any answer was not 2xx).
point() {
  local out
  out=$(on rd wrk -t 4 -c 64 -d "${seconds}s" -H 'Host: news.example.org' "https://$(addr_of lb)$1" 2>&1)
  echo "$out" >>"$cluster_dir/wrk.log"
  if grep -q 'Non-2xx' <<<"$out"; then echo 0; return; fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}

article=$(db_admin db1 -At -d zorevovazez -c "select '/' || id || '/' || slug from articles order by id desc offset 500 limit 1")
declare -A paths=([front]=/ [article]=$article)
declare -A got
for pooling in pooled fresh; do
  for r in $(seq "$rounds"); do
    for setup in one two; do
      use_db s1 db1 "$pooling"
      if [ "$setup" = one ]; then use_db s2 db1 "$pooling"; else use_db s2 db2 "$pooling"; fi
      for page in front article; do
        before=$(cpu_ticks)
        rps=$(point "${paths[$page]}")
        after=$(cpu_ticks)
        got[$pooling.$setup.$page]+="$rps "
        say "$pooling, round $r, $setup database server(s), $page page: $rps pages/s"
        if [ "$r" = "$rounds" ]; then
          # Which daemons spent the CPU, in per cent of all that the hosts spent.
          printf '%s\n%s\n' "$(sed 's/^/b /' <<<"$before")" "$(sed 's/^/a /' <<<"$after")" | awk '
            { t[$1, $3] += $4 }
            END { for (k in t) { split(k, p, SUBSEP); if (p[1] == "a") { d = t["a", p[2]] - t["b", p[2]]; s[p[2]] = d; all += d } }
                  for (k in s) if (all > 0 && s[k] > 0) printf "CPU %s %.0f%%\n", k, 100 * s[k] / all
                  printf "CPU all-hosts %.1f-cores-of-%d\n", all / hz / secs, cores }' \
              hz="$(getconf CLK_TCK)" secs="$seconds" cores="$(nproc)" |
            sort -k3 -rn | sed "s/^/$pooling $setup $page /" >>"$cluster_dir/cpu.txt"
        fi
      done
    done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n "$(( ($(wc -w <<<"$1") + 1) / 2 ))p"; }
for pooling in pooled fresh; do
  for page in front article; do
    one=$(median "${got[$pooling.one.$page]}")
    two=$(median "${got[$pooling.two.$page]}")
    ratio=$(awk -v a="$one" -v b="$two" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }')
    key=cluster_${page}; [ "$pooling" = fresh ] && key=cluster_fresh_${page}
    echo "RESULT ${key}_one_db_rps $one"
    echo "RESULT ${key}_two_db_rps $two"
    echo "RESULT ${key}_two_over_one $ratio"
    echo "$pooling $page rounds: one server: ${got[$pooling.one.$page]}; two servers: ${got[$pooling.two.$page]}" >&2
  done
done
cat "$cluster_dir/cpu.txt" >&2
