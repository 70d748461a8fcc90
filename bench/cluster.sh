#!/usr/bin/env bash
# Pages per second through the recipe's balancer as the tiers grow, every host on cores of its
# own (2 per database host, 2 per site host, 1 for the balancer, 2 for the load; 15 in all),
# so that a host added brings its cores with it:
#   db     two site hosts reading from one database server, then from two (s2 from a replica);
#          with the recipe's pooling, and with a backend per page (PgBouncer closing each
#          backend after one page: session pooling, server_lifetime 0), as without PgBouncer
#   site   one, two, three site hosts, all reading from the primary
#   both   one, two, three site hosts, each with a database server of its own (1+1, 2+2, 3+3)
# The set-ups of a row alternate within each round, so that all meet the same machine; medians
# of the rounds are printed, with the cores each host's processes used in the last round, which
# tells which tier ran out. The balancer's micro-cache is off: it would measure nginx.
# Hosts are network namespaces (tests/cluster/hosts.sh), so it needs root; nothing uses the
# shared ports.
#   bench/cluster.sh [WEB_BIN]      default build/release/cmd/web/web
# DAVNOPIS_BENCH_SECONDS a point (8), DAVNOPIS_BENCH_ROUNDS rounds (3),
# DAVNOPIS_BENCH_CONNECTIONS wrk's connections (96). Prints RESULT lines, and the rows of the
# report on standard error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/cluster/hosts.sh"
web=$(realpath "${1:-$root/build/release/cmd/web/web}")
recipe=$root/deploy/cluster single=$root/deploy source_dir=$root
pgbin=/usr/lib/postgresql/15/bin
seconds=${DAVNOPIS_BENCH_SECONDS:-8}
rounds=${DAVNOPIS_BENCH_ROUNDS:-3}
connections=${DAVNOPIS_BENCH_CONNECTIONS:-96}
bouncers=4
[ "$(id -u)" -eq 0 ] || { echo "bench/cluster.sh: needs root for its network namespaces" >&2; exit 1; }
[ -x "$web" ] || { echo "bench/cluster.sh: no site binary at $web" >&2; exit 1; }

hosts_sweep davnopis-bc
hosts_prefix=davnopis-bc$$-$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')
cluster_dir=$(mktemp -d /tmp/davnopis-bench-cluster.XXXXXX)
source "$root/tests/cluster/cluster.sh"
trap 'hosts_remove; rm -rf "$cluster_dir"' EXIT
trap 'exit 1' INT TERM HUP
say() { printf '==> %s\n' "$*" >&2; }

# Cores of their own per host, where the machine has enough.
declare -A ncpus=([db1]=2 [db2]=2 [db3]=2 [s1]=2 [s2]=2 [s3]=2 [lb]=1 [rd]=2)
next=0
if [ "$(nproc)" -ge 15 ]; then
  for h in db1 db2 db3 s1 s2 s3 lb rd; do
    hosts_cpus[$h]=$next-$((next + ncpus[$h] - 1))
    next=$((next + ncpus[$h]))
  done
  say "cores: $(for h in db1 db2 db3 s1 s2 s3 lb rd; do printf '%s %s, ' "$h" "${hosts_cpus[$h]}"; done)"
else
  say "only $(nproc) cores: the hosts share them, and the figures do not show scaling"
fi
say "machine load before: $(cut -d' ' -f1-3 /proc/loadavg)"

say "hosts: primary db1, replicas db2 and db3, site hosts s1, s2 and s3, balancer lb, reader rd"
for h in lb db1 db2 db3 s1 s2 s3 rd; do host_add "$h" "$(octet_of "$h")"; done
cluster_prepare
db_primary_make db1 31 300
db_admin db1 -d zorevovazez -c 'vacuum analyze articles' >/dev/null
db_replica_make db2 db1
db_replica_make db3 db1
db_streaming db1 db2 db3
for s in s1 s2 s3; do site_make "$s" db1 "$bouncers"; site_host_start "$s"; done
balancer_make lb
# The reader stands for many readers: exempt it from the per-address limits, as the recipe
# exempts the balancer's own host. The micro-cache is off, so that every page reaches a host.
sed -i -e 's|^\( *\)127.0.0.1 "";|\1127.0.0.1 "";\n\1192.0.2.100 "";|' \
  -e 's|^\( *\)proxy_cache microcache;|\1proxy_cache off;|' "$cluster_dir/lb/nginx.conf"
grep -q 'proxy_cache off;' "$cluster_dir/lb/nginx.conf" || { echo "bench/cluster.sh: could not turn the cache off" >&2; exit 1; }
cp "$cluster_dir/lb/nginx.conf" "$cluster_dir/lb/nginx.conf.recipe"
balancer_start lb

# use_db HOST DB POOLING: points HOST's PgBouncers at DB, pooling (pooled) or a backend per
# page (fresh), and reloads them.
use_db() {
  local pgb=$cluster_dir/$1/pgbouncer f
  DAVNOPIS_PGBOUNCER_CONF=$pgb DAVNOPIS_PGBOUNCER_RUN=$pgb/run DAVNOPIS_PGBOUNCER_LOG=$pgb \
    "$lib/site-pgbouncer-setup.sh" "$(addr_of "$2")" "$bouncers" >/dev/null
  if [ "$3" = fresh ]; then
    sed -i -e 's/^pool_mode = .*/pool_mode = session/' -e 's/^server_lifetime = .*/server_lifetime = 0/' \
      "$pgb"/pgbouncer-*.ini
  fi
  for f in "$pgb"/run/*/pgbouncer.pid; do kill -HUP "$(cat "$f")"; done
}
# use_sites HOST...: the balancer spreads the readers over these site hosts only.
use_sites() {
  local s servers=
  for s in "$@"; do servers+="        server $(addr_of "$s"):80 max_fails=2 fail_timeout=10s;\n"; done
  awk -v servers="$servers" '
    /^ *server 192\.0\.2\.[0-9]+:80 / { if (!done) { printf "%s", servers; done = 1 } next }
    { print }' "$cluster_dir/lb/nginx.conf.recipe" >"$cluster_dir/lb/nginx.conf"
  on lb nginx -q -c "$cluster_dir/lb/nginx.conf" -s reload 2>/dev/null
}
# setup NAME: the hosts for one set-up (see the header), and a check that each serves.
setup() {
  local pooling=pooled s
  case $1 in
    db1-*|db2-*) pooling=${1#*-} ;;
  esac
  case $1 in
    db1-*) use_db s1 db1 "$pooling"; use_db s2 db1 "$pooling"; use_sites s1 s2 ;;
    db2-*) use_db s1 db1 "$pooling"; use_db s2 db2 "$pooling"; use_sites s1 s2 ;;
    site1) use_db s1 db1 pooled; use_sites s1 ;;
    site2) use_db s1 db1 pooled; use_db s2 db1 pooled; use_sites s1 s2 ;;
    site3) use_db s1 db1 pooled; use_db s2 db1 pooled; use_db s3 db1 pooled; use_sites s1 s2 s3 ;;
    both2) use_db s1 db1 pooled; use_db s2 db2 pooled; use_sites s1 s2 ;;
    both3) use_db s1 db1 pooled; use_db s2 db2 pooled; use_db s3 db3 pooled; use_sites s1 s2 s3 ;;
  esac
  sleep 1
  for s in s1 s2 s3; do site_serves_steadily "$s"; done
}

# cpu_ticks: "HOST TICKS" for every process on the hosts, with the time of the children it has
# reaped (a backend that lived for one page counts for its postmaster), and "t SECONDS", the
# time of the sample. Only our processes count: on a shared machine, others run on these cores
# too.
cpu_ticks() {
  local h pid
  for h in db1 db2 db3 s1 s2 s3 lb rd; do
    for pid in $(ip netns pids "$(ns_of "$h")"); do
      awk -v h="$h" '{ sub(/^[0-9]+ \(.*\) /, ""); print h, $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true
    done
  done
  echo "t $(date +%s.%N)"
}

# point PATH: requests per second through the balancer (0 if any answer was not 2xx).
point() {
  local out
  out=$(on rd wrk -t 2 -c "$connections" -d "${seconds}s" -H 'Host: news.example.org' "https://$(addr_of lb)$1" 2>&1)
  echo "$out" >>"$cluster_dir/wrk.log"
  if grep -q 'Non-2xx' <<<"$out"; then echo 0; return; fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}

article=$(db_admin db1 -At -d zorevovazez -c "select '/' || id || '/' || slug from articles order by id desc offset 500 limit 1")
declare -A paths=([front]=/ [article]=$article)
declare -A got cpu
rows=("db1-pooled db2-pooled" "db1-fresh db2-fresh" "site1 site2 site3" "site1 both2 both3")
for r in $(seq "$rounds"); do
  for row in "${rows[@]}"; do
    for s in $row; do
      # site1 is also the 1+1 of the last row: measured once a round.
      [ "$row" = "site1 both2 both3" ] && [ "$s" = site1 ] && continue
      setup "$s"
      # Connections that the set-up closed end before the point.
      sleep 2
      for page in front article; do
        before=$(cpu_ticks)
        rps=$(point "${paths[$page]}")
        after=$(cpu_ticks)
        got[$s.$page]+="$rps "
        # Each host's CPU use over the point, in cores, against the cores it has.
        cpu[$s.$page]=$(printf '%s\n%s\n' "$(sed 's/^/b /' <<<"$before")" "$(sed 's/^/a /' <<<"$after")" |
          awk -v hz="$(getconf CLK_TCK)" \
            -v hosts="$(for h in db1 db2 db3 s1 s2 s3 lb rd; do printf '%s=%s ' "$h" "${hosts_cpus[$h]:-}"; done)" '
            { t[$1, $2] += $3 }
            END { secs = t["a", "t"] - t["b", "t"]; n = split(hosts, hs, " ")
                  for (i = 1; i <= n; i++) { split(hs[i], kv, "="); if (kv[2] == "") continue
                    split(kv[2], r, "-"); used = (t["a", kv[1]] - t["b", kv[1]]) / (hz * secs)
                    if (used >= 0.05) printf "%s %.1f/%d ", kv[1], used, r[2] - r[1] + 1 } }')
        say "round $r, $s, $page page: $rps pages/s; cores used: ${cpu[$s.$page]}"
      done
    done
  done
done
say "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n "$(( ($(wc -w <<<"$1") + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }
for page in front article; do
  for s in db1-pooled db2-pooled db1-fresh db2-fresh site1 site2 site3 both2 both3; do
    echo "RESULT cluster_${page}_${s}_rps $(median "${got[$s.$page]}")"
  done
  # The keys bench/run puts in its table.
  echo "RESULT cluster_${page}_one_db_rps $(median "${got[db1-pooled.$page]}")"
  echo "RESULT cluster_${page}_two_db_rps $(median "${got[db2-pooled.$page]}")"
  echo "RESULT cluster_${page}_two_over_one $(ratio "$(median "${got[db1-pooled.$page]}")" "$(median "${got[db2-pooled.$page]}")")"
  echo "RESULT cluster_fresh_${page}_one_db_rps $(median "${got[db1-fresh.$page]}")"
  echo "RESULT cluster_fresh_${page}_two_db_rps $(median "${got[db2-fresh.$page]}")"
  echo "RESULT cluster_fresh_${page}_two_over_one $(ratio "$(median "${got[db1-fresh.$page]}")" "$(median "${got[db2-fresh.$page]}")")"
  echo "RESULT cluster_${page}_2x2_over_1x1 $(ratio "$(median "${got[site1.$page]}")" "$(median "${got[both2.$page]}")")"
  echo "RESULT cluster_${page}_3x3_over_1x1 $(ratio "$(median "${got[site1.$page]}")" "$(median "${got[both3.$page]}")")"
done

# The report's rows: medians (rounds), and the cores each host used in the last round.
{
  echo "| set-up | front page/s (rounds) | article page/s (rounds) | cores used per host in the last round, front / article |"
  echo "|---|---:|---:|---|"
  declare -A name=([db1-pooled]="2 site hosts, 1 database server, recipe pooling"
    [db2-pooled]="2 site hosts, 2 database servers, recipe pooling"
    [db1-fresh]="2 site hosts, 1 database server, a backend per page"
    [db2-fresh]="2 site hosts, 2 database servers, a backend per page"
    [site1]="1 site host, 1 database server (1+1)" [site2]="2 site hosts, 1 database server"
    [site3]="3 site hosts, 1 database server" [both2]="2 site hosts, 2 database servers (2+2)"
    [both3]="3 site hosts, 3 database servers (3+3)")
  for s in db1-pooled db2-pooled db1-fresh db2-fresh site1 site2 site3 both2 both3; do
    echo "| ${name[$s]} | $(median "${got[$s.front]}") (${got[$s.front]% }) | $(median "${got[$s.article]}") (${got[$s.article]% }) | ${cpu[$s.front]% } / ${cpu[$s.article]% } |"
  done
} >&2
