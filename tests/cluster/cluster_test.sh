#!/usr/bin/env bash
# The recipe of deploy/cluster on eight hosts made of network namespaces: a primary (db1) and
# two hot-standby replicas (db2, db3), three site hosts (s1 on db2, s2 on db3, s3 on db1), a
# balancer (lb) and a reader (rd) that keeps a steady load of page requests on the balancer
# through every scenario:
#   1 the balancer's pages are the pages every single host serves;
#   2 an article written on the primary reaches the replicas' front pages (the lag, measured);
#   3 a site host killed with SIGKILL and started again;
#   4 a replica stopped: its site host answers 500, the balancer asks another host;
#   6 a rolling restart of the site on every site host with the recipe's script;
#   5 the primary stopped: reads go on from the replicas, writes wait; then a replica is
#     promoted by hand with the recipe's scripts and the other follows it.
# Every request of the load must succeed, but for those in flight on the host killed in 3.
#   DAVNOPIS_WEB_BIN=build/asan/cmd/web/web cluster_test.sh [RECIPE_DIR]
# Needs root (namespaces); reports a skip where namespaces cannot be made. After a failure,
# DAVNOPIS_CLUSTER_HOLD=SECONDS keeps the hosts up that long for a look.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../deploy/common.sh"
source "$here/hosts.sh"
source "$here/cluster.sh"
recipe=$(cd "${1:-$here/../../deploy/cluster}" && pwd)
single=$(dirname "$recipe")
source_dir=${DAVNOPIS_SOURCE_DIR:-$here/../..}
pgbin=${DAVNOPIS_TEST_PG_BINDIR:-/usr/lib/postgresql/15/bin}
web=${DAVNOPIS_WEB_BIN:-}
[ -z "$web" ] || web=$(realpath "$web")

[ "$(id -u)" -eq 0 ] || skip "the hosts are network namespaces, which only root can make"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[ -x "$web" ] || fail "DAVNOPIS_WEB_BIN ($web) is not an executable"
need nginx pgbouncer openssl curl python3 psql runuser pg_basebackup "$pgbin/initdb" "$pgbin/pg_ctl"

hosts_sweep davnopis-cl
hosts_prefix=davnopis-cl$$
ip netns add "$hosts_prefix-probe" 2>/dev/null || skip "this machine does not let us make network namespaces"
ip netns del "$hosts_prefix-probe"

cluster_dir=$(mktemp -d /tmp/davnopis-cluster.XXXXXX)
load_pid=
report=$cluster_dir/report
cleanup() {
  local rc=$?
  set +e
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null; wait "$load_pid" 2>/dev/null; fi
  if [ "$rc" -ne 0 ] && [ -n "${DAVNOPIS_CLUSTER_HOLD:-}" ]; then
    echo "holding the hosts for ${DAVNOPIS_CLUSTER_HOLD} s: ip netns exec $hosts_prefix-HOST ..., files in $cluster_dir" >&2
    sleep "$DAVNOPIS_CLUSTER_HOLD"
  fi
  hosts_remove
  if [ "$rc" -ne 0 ] && [ "$rc" -ne "$SkipStatus" ]; then
    [ -s "$report" ] && cat "$report" >&2
    local log
    for log in db1/postgres.log db2/postgres.log db3/postgres.log s1/site.log s1/pgbouncer/pgbouncer-1.log \
      s1/nginx/error.log lb/error.log; do
      [ -s "$cluster_dir/$log" ] && { echo "--- $log"; tail -n 15 "$cluster_dir/$log"; } >&2
    done
  fi
  rm -rf "$cluster_dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

say() { printf '%s\n' "$*" | tee -a "$report"; }
now() { date +%s.%N; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

# --- The hosts and their daemons.
for h in lb db1 db2 db3 s1 s2 s3 rd; do host_add "$h" "$(octet_of "$h")" || fail "could not make host $h"; done
cluster_prepare
db_primary_make db1 3 20 || fail "the primary did not come up"
db_replica_make db2 db1 || fail "replica db2 was not made"
db_replica_make db3 db1 || fail "replica db3 was not made"
db_streaming db1 2 || fail "the replicas do not stream"
declare -A db_of=([s1]=db2 [s2]=db3 [s3]=db1)
for s in s1 s2 s3; do
  site_make "$s" "${db_of[$s]}" 2 || fail "site host $s was not made"
  site_host_start "$s" || fail "site host $s did not start"
done
balancer_make lb s1 s2 s3 || fail "the balancer was not made"
balancer_start lb || fail "the balancer did not start"

# get_balancer PATH OUT / get_site HOST PATH OUT: the body in OUT, the status printed.
get_balancer() {
  on rd curl -s --max-time 20 --cacert "$cluster_dir/lb/fullchain.pem" \
    --resolve "news.example.org:443:$(addr_of lb)" -o "$2" -w '%{http_code}' \
    "https://news.example.org$1" || true
}
get_site() { on "$1" curl -s --max-time 20 -o "$3" -w '%{http_code}' "http://127.0.0.1:8080$2" || true; }

sql() { db_admin "$1" -At -d zorevovazez -c "$2"; }
yesterday=$(date -u -d yesterday +%F)
{
  echo /
  echo "/dan/$yesterday"
  sql db1 "select '/' || id || '/' || slug from articles order by id desc limit 4"
} >"$cluster_dir/paths"
[ "$(wc -l <"$cluster_dir/paths")" -eq 6 ] || fail "the demo data has too few articles"

# --- The load, from the reader's host, for the whole run.
ip netns exec "$(ns_of rd)" python3 "$here/load.py" --address "$(addr_of lb)" \
  --host news.example.org --cafile "$cluster_dir/lb/fullchain.pem" --paths "$cluster_dir/paths" \
  --out "$cluster_dir/load.log" --workers 3 --rate 30 --max-seconds 600 &
load_pid=$!
sleep 1

# window START END: "REQUESTS FAILED" of the load's requests that started in [START, END).
window() {
  awk -v a="$1" -v b="$2" '$1 >= a && $1 < b { n++; if ($3 != 200) bad++ }
    END { printf "%d %d\n", n, bad }' "$cluster_dir/load.log"
}
declare -A started ended

# --- 1. The balancer's pages are every single host's pages.
started[1]=$(now)
top_path=$(sql db1 "select '/' || id || '/' || slug from articles where created_at >= date_trunc('day', now()) and length(content) > 10 order by id desc limit 1")
while read -r path; do
  same=no
  for try in 1 2 3; do
    code=$(get_balancer "$path" "$cluster_dir/page.lb")
    [ "$code" = 200 ] || fail "1: $path through the balancer answers $code"
    differ=
    for s in s1 s2 s3; do
      code=$(get_site "$s" "$path" "$cluster_dir/page.$s")
      [ "$code" = 200 ] || fail "1: $path on $s answers $code"
      cmp -s "$cluster_dir/page.lb" "$cluster_dir/page.$s" || differ+=" $s"
    done
    # An age text may turn to the next minute between two fetches.
    if [ -z "$differ" ]; then same=yes; break; fi
    sleep 1
  done
  [ $same = yes ] || fail "1: $path through the balancer differs from$differ: $(diff "$cluster_dir/page.lb" "$cluster_dir/page.${differ# }" | head -n 5)"
done <"$cluster_dir/paths"

get_balancer / "$cluster_dir/page.lb" >/dev/null
grep -q -F "href=\"$top_path\"" "$cluster_dir/page.lb" ||
  fail "1: the front page does not link today's newest article $top_path"
ended[1]=$(now)
say "1 pages: the balancer and all 3 site hosts serve the same $(wc -l <"$cluster_dir/paths") pages (front, day, 4 articles)"

# --- 2. Replication lag: an article written on the primary, until the replicas show it. Each
# replica tells how old the row is when it first sees it (one clock: all hosts are this machine).
started[2]=$(now)
lags_db=() lags_page=()
for round in 1 2 3 4 5; do
  id=$(sql db1 "select max(id) + 1 from articles")
  title="Vijest sa primarnog servera $id"
  written=$(sql db1 "insert into articles values ($id, '$title', 'Tekst vijesti koja je stigla na repliku.', 'vijest-$id', 'https://example.org/$id', 1, clock_timestamp()) returning extract(epoch from created_at)")
  seen=0
  for r in db2 db3; do
    until age=$(sql "$r" "select round(extract(epoch from clock_timestamp() - created_at) * 1000) from articles where id = $id") && [ -n "$age" ]; do
      [ "$(ms_since "$written")" -lt 10000 ] || fail "2: article $id is not on $r after 10 s"
      sleep 0.005
    done
    if [ "$age" -gt "$seen" ]; then seen=$age; fi
  done
  lags_db+=("$seen")
  for s in s1 s2; do
    until get_site "$s" / "$cluster_dir/page.lag" >/dev/null && grep -q -F "$title" "$cluster_dir/page.lag"; do
      [ "$(ms_since "$written")" -lt 10000 ] || fail "2: article $id is not on the front page of $s after 10 s"
      sleep 0.02
    done
  done
  lags_page+=("$(ms_since "$written")")
done
ended[2]=$(now)
max() { printf '%s\n' "$@" | sort -n | tail -n 1; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
say "2 replication lag under load (5 rounds): on both replicas after median $(median "${lags_db[@]}") ms, max $(max "${lags_db[@]}") ms; on the front pages of s1 and s2 after median $(median "${lags_page[@]}") ms, max $(max "${lags_page[@]}") ms"
echo "RESULT replication_lag_max_ms $(max "${lags_db[@]}")"
echo "RESULT replica_front_page_max_ms $(max "${lags_page[@]}")"

# --- 3. A site host killed and started again.
sleep 1
started[3]=$(now)
t_kill=$(now)
host_kill s1 KILL
for i in $(seq 100); do host_idle s1 && break; sleep 0.05; done
host_idle s1 || fail "3: processes on s1 outlived SIGKILL"
sleep 4
rm -f "$cluster_dir"/s1/pgbouncer/run/*.pid "$cluster_dir/s1/nginx/nginx.pid"
site_host_start s1 || fail "3: s1 did not start again"
sleep 2
ended[3]=$(now)
# In flight on s1 when it died: the balancer's requests to it that began before and ended after.
# The balancer's log: $4 is when a request ended; between quotes, the request, then status,
# bytes and duration, then the hosts asked and what each answered.
balancer_log() {
  local fields='{ split($0, q, "\""); split(q[3], f, " "); split(q[4], addrs, ", "); split(q[6], st, ", ")
                  end = $4; start = end - f[3] } '
  awk -v a="$1" -v b="$2" -v host="$(addr_of "$3"):80" -v t="${4:-0}" "$fields$5" "$cluster_dir/lb/access.log"
}
inflight=$(balancer_log 0 0 s1 "$t_kill" 'addrs[1] == host && start < t && end >= t { n++ } END { print n + 0 }')
passed_on=$(balancer_log "${started[3]}" "${ended[3]}" s1 0 \
  'end >= a && end < b && addrs[1] == host && (2 in addrs) { n++ } END { print n + 0 }')
read -r n bad <<<"$(window "${started[3]}" "${ended[3]}")"
say "3 site host s1 killed (SIGKILL) and restarted: $n requests, $bad failed; $inflight were in flight on s1 when it died; the balancer passed $passed_on requests from s1 to another host"
[ "$bad" -le "$inflight" ] || fail "3: $bad requests failed, more than the $inflight in flight on the killed host"

# --- 4. A replica stopped: its site host answers 500, readers still get their pages.
started[4]=$(now)
db_stop db2 fast || fail "4: db2 did not stop"
t_stop=$(now)
until [ "$(get_site s1 / /dev/null)" = 500 ]; do
  [ "$(ms_since "$t_stop")" -lt 20000 ] || fail "4: s1 does not answer 500 with its replica down"
  sleep 0.1
done
first500=$(ms_since "$t_stop")
sleep 4
db_start db2 || fail "4: db2 did not start again"
until site_serves_steadily s1; do
  [ "$(ms_since "$t_stop")" -lt 60000 ] || fail "4: s1 does not serve again after its replica came back"
  sleep 0.2
done
db_streaming db1 2 || fail "4: db2 does not stream again"
ended[4]=$(now)
read -r n bad <<<"$(window "${started[4]}" "${ended[4]}")"
passed_500=$(balancer_log "${started[4]}" "${ended[4]}" s1 0 \
  'end >= a && end < b && st[1] == 500 && (2 in st) { n++ } END { print n + 0 }')
say "4 replica db2 stopped: s1 answered 500 after $first500 ms; $n requests, $bad failed; the balancer passed $passed_500 requests answered 500 to another host"
[ "$bad" = 0 ] || fail "4: $bad requests failed while a replica was down"

# --- 6. A rolling restart of every site host, with the recipe's script.
sleep 1
cat >"$cluster_dir/site-ctl" <<EOF
#!/usr/bin/env bash
# The service manager of the test's site hosts: site-ctl restart, on the host it runs on.
set -euo pipefail
hosts_prefix='$hosts_prefix' cluster_dir='$cluster_dir' web='$web'
source '$here/hosts.sh'
source '$here/cluster.sh'
host=\$(ip netns identify)
host=\${host#"\$hosts_prefix-"}
[ "\${1:-}" = restart ] || exit 2
site_stop "\$host"
site_start "\$host"
EOF
chmod 755 "$cluster_dir/site-ctl"
started[6]=$(now)
DAVNOPIS_REMOTE="ip netns exec" DAVNOPIS_RESTART="$cluster_dir/site-ctl restart" \
  "$recipe/rolling-restart.sh" "$(ns_of s1)" "$(ns_of s2)" "$(ns_of s3)" >"$cluster_dir/rolling.log" 2>&1 ||
  fail "6: the rolling restart failed: $(cat "$cluster_dir/rolling.log")"
sleep 2
ended[6]=$(now)
read -r n bad <<<"$(window "${started[6]}" "${ended[6]}")"
say "6 rolling restart of the site on s1, s2, s3: $n requests, $bad failed"
[ "$bad" = 0 ] || fail "6: $bad requests failed during the rolling restart"

# --- 5. The primary stopped: reads from the replicas, writes wait; then a promotion by hand.
started[5]=$(now)
db_stop db1 fast || fail "5: the primary did not stop"
t_stop=$(now)
if sql db1 "insert into articles values (999999, 't', 'tekst tekst', 's', 'u', 1, now())" 2>/dev/null; then
  fail "5: a write succeeded with the primary down"
fi
until [ "$(get_site s3 / /dev/null)" = 500 ]; do
  [ "$(ms_since "$t_stop")" -lt 20000 ] || fail "5: s3 does not answer 500 with the primary down"
  sleep 0.1
done
for s in s1 s2; do site_serves "$s" || fail "5: $s does not serve from its replica with the primary down"; done
sleep 3
on db2 runuser -u postgres -- env PGHOST="$cluster_dir/db2/sock" "$recipe/db-promote.sh" \
  >"$cluster_dir/promote.log" 2>&1 || fail "5: db-promote.sh failed: $(cat "$cluster_dir/promote.log")"
on db3 runuser -u postgres -- env PGHOST="$cluster_dir/db3/sock" PGPASSFILE="$cluster_dir/db3/pgpass" \
  "$recipe/db-replica-follow.sh" "$(addr_of db2)" db3 "$cluster_dir/replication-password" \
  >"$cluster_dir/follow.log" 2>&1 || fail "5: db-replica-follow.sh failed: $(cat "$cluster_dir/follow.log")"
db_streaming db2 1 || fail "5: db3 does not stream from the promoted db2"
# The writer moves to the new primary; s3's PgBouncers are pointed at it and reloaded.
id=$(sql db2 "select max(id) + 1 from articles")
title="Vijest sa novog primarnog servera $id"
sql db2 "insert into articles values ($id, '$title', 'Tekst poslije promocije.', 'nova-$id', 'https://example.org/$id', 1, now())" >/dev/null ||
  fail "5: the promoted db2 takes no writes"
DAVNOPIS_PGBOUNCER_CONF=$cluster_dir/s3/pgbouncer DAVNOPIS_PGBOUNCER_RUN=$cluster_dir/s3/pgbouncer/run \
  DAVNOPIS_PGBOUNCER_LOG=$cluster_dir/s3/pgbouncer "$recipe/site-pgbouncer-setup.sh" "$(addr_of db2)" 2 >/dev/null
for f in "$cluster_dir"/s3/pgbouncer/run/pgbouncer-*.pid; do kill -HUP "$(cat "$f")"; done
for s in s1 s2 s3; do
  until get_site "$s" / "$cluster_dir/page.new" >/dev/null && grep -q -F "$title" "$cluster_dir/page.new"; do
    [ "$(ms_since "$t_stop")" -lt 60000 ] || fail "5: $s does not show the article written on the new primary"
    sleep 0.1
  done
done
sleep 1
ended[5]=$(now)
read -r n bad <<<"$(window "${started[5]}" "${ended[5]}")"
say "5 primary db1 stopped: writes refused, s3 answered 500, s1 and s2 served from their replicas; db2 promoted by hand, db3 follows it, s3 moved to it: $n requests, $bad failed"
[ "$bad" = 0 ] || fail "5: $bad requests failed with the primary down"

kill "$load_pid"
wait "$load_pid" || true
load_pid=
read -r total bad <<<"$(window 0 9999999999)"
rate=$(awk '{ if (!a || $1 < a) a = $1; if ($2 > b) b = $2 } END { printf "%.0f", NR / (b - a) }' "$cluster_dir/load.log")
say "load: $total requests through the balancer (~$rate/s), $bad failed"
echo "RESULT load_requests $total"
echo "RESULT load_failed $bad"
# Every failure must lie in scenario 3's window.
outside=$(awk -v a="${started[3]}" -v b="${ended[3]}" '$3 != 200 && ($1 < a || $1 >= b) { n++ } END { print n + 0 }' "$cluster_dir/load.log")
[ "$outside" = 0 ] || fail "$outside requests failed outside the scenarios' windows"
[ "$total" -gt 500 ] || fail "the load made only $total requests"
