#!/usr/bin/env bash
# The site's builds with different allocators side by side: the 404 path and the day page of the
# demo data (req/s and the site's CPU time per request), and a day of 50,000 articles (a page of
# about 15 MB) with the idle resident set after 24 of them. The builds take turns, ROUNDS times, so that load from elsewhere hits all alike; each
# figure is the median round.
#   bench/allocators.sh glibc=build/alloc-glibc/cmd/web/web mimalloc=build/alloc-mimalloc/cmd/web/web ...
# Env: SECONDS_EACH (3), ROUNDS (5). Needs ports 5432 and 8080 (takes the ports lock).
set -euo pipefail
if [ -z "${DAVNOPIS_PORTS_LOCKED:-}" ]; then
  DAVNOPIS_PORTS_LOCKED=1 exec flock --close /tmp/davnopis-ports.lock "$0" "$@"
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pgbin=/usr/lib/postgresql/15/bin
pg_port=5432
secs=${SECONDS_EACH:-3}
rounds=${ROUNDS:-5}
die() { printf 'allocators: %s\n' "$*" >&2; exit 1; }
[ $# -ge 1 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

work=$(mktemp -d /tmp/davnopis-alloc.XXXXXX)
source "$root/bench/lib/cluster.sh"
site_pid=
site_stop() { [ -n "$site_pid" ] && { kill "$site_pid" 2>/dev/null; wait "$site_pid" 2>/dev/null || true; }; site_pid=; }
cleanup() { set +e; site_stop; cluster_stop; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
port_taken 5432 && die "port 5432 is taken"
port_taken 8080 && die "port 8080 is taken"

cluster_create
psql_admin -d zorevovazez -v days=30 -v per_day=300 -f "$root/db/demo.sql" >/dev/null
# The large day, far from the demo days.
psql_admin -d zorevovazez -c "insert into articles (id, title, content, slug, original_url, source_id, created_at)
  select 1000000 + i, 'Vijest broj ' || i || ' o gradskom vijecu i novom budzetu za narednu godinu',
         repeat('Sastanak je odrzan u cetvrtak, a rasprava je trajala do kasno u noc. ', 4) || i,
         'vijest-broj-' || i, 'https://example.ba/vijest/' || i, 1 + i % 5,
         timestamptz '2022-03-05 00:00:00+00' + i * interval '1 second'
    from generate_series(1, 50000) as i" >/dev/null
psql_admin -d zorevovazez -c 'vacuum analyze articles' >/dev/null
day=$(date -d "$(date +%F) - 10 days" +%F)
mkdir -p "$work/site/web"
cp -r "$root/web/tpl" "$work/site/web/"

site_start() {
  (cd "$work/site" && { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } && DAVNOPIS_DB_PASSWORD_FILE=$bench_pw_file exec "$1" >>"$work/site.log" 2>&1) &
  site_pid=$!
  local i
  for i in $(seq 100); do port_taken 8080 && return 0; sleep 0.05; done
  cat "$work/site.log" >&2; die "$1 did not start"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$site_pid/stat"; }
# point PATH CONNECTIONS: "REQ/S CPU_US_PER_REQUEST"; the site's own CPU time per request moves
# far less than req/s when the machine is busy.
point() {
  local before after out
  before=$(cpu_ticks)
  out=$(wrk -t 4 -c "$2" -d "${secs}s" "http://127.0.0.1:8080$1")
  after=$(cpu_ticks)
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /^Requests\/sec:/ {r = $2}
    END {printf "%.0f %.1f", r, t / hz * 1e6 / n}' <<<"$out"
}
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A results
for round in $(seq 1 "$rounds"); do
  for build in "$@"; do
    name=${build%%=*} bin=$(realpath "${build#*=}")
    site_start "$bin"
    wrk -t 4 -c 32 -d 1s "http://127.0.0.1:8080/no/such/page" >/dev/null
    read -r r404 c404 <<<"$(point /no/such/page 128)"
    read -r rday cday <<<"$(point "/dan/$day" 32)"
    for i in $(seq 24); do curl -sf -o /dev/null "http://127.0.0.1:8080/dan/2022-03-05" || die "$name: the large day failed"; done
    sleep 1.5
    rss=$(rss_mib "$site_pid")
    site_stop
    printf '  round %s %-10s 404 %7s req/s %6s us CPU  day page %6s req/s %7s us CPU  idle RSS after 24 large days %5s MiB\n' \
      "$round" "$name" "$r404" "$c404" "$rday" "$cday" "$rss"
    results[$name.404]+="$r404 " results[$name.day]+="$rday " results[$name.rss]+="$rss "
    results[$name.c404]+="$c404 " results[$name.cday]+="$cday "
  done
done
printf 'medians of %s rounds, %s s a point:\n' "$rounds" "$secs"
for build in "$@"; do
  name=${build%%=*}
  m() { tr ' ' '\n' <<<"${results[$name.$1]}" | grep . | median; }
  printf '  %-10s 404 %7s req/s %6s us CPU  day page %6s req/s %7s us CPU  idle RSS %5s MiB\n' \
    "$name" "$(m 404)" "$(m c404)" "$(m day)" "$(m cday)" "$(m rss)"
  echo "RESULT ${name}_404_rps $(m 404)"
  echo "RESULT ${name}_404_cpu_us $(m c404)"
  echo "RESULT ${name}_day_rps $(m day)"
  echo "RESULT ${name}_day_cpu_us $(m cday)"
  echo "RESULT ${name}_idle_rss_mib $(m rss)"
done
