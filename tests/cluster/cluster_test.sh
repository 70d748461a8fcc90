#!/usr/bin/env bash
# The recipe of deploy/cluster on eight hosts made of network namespaces: a primary (db1) and
# two hot-standby replicas (db2, db3), three site hosts (s1 on db2, s2 on db3, s3 on db1), a
# balancer (lb) and a reader (rd) that keeps a steady load of page requests on the balancer
# through every scenario, and checks what the README promises:
#   1 the balancer's pages are every host's pages; TLS on every link between hosts and nothing
#     in the clear; the site's role can neither drop the table nor plant its own; the
#     micro-cache keeps a page one to two seconds;
#   2 an article written on the primary is on the replicas' pages within a second;
#   3 a site host killed with SIGKILL and started again;
#   4 a replica stopped: its site host answers 500 within 3 s, the balancer asks another host;
#   5 a site host cut off from its replica (packets dropped) gives up within 3 s;
#   6 the balancer cut off from a site host gives up on it within 5 s;
#   7 a replica whose replay stops: the health check takes its site host out, by the bytes
#     bound and by the time bound, and puts it back;
#   8 a site host whose clock is off: the health check takes it out;
#   9 a rolling restart of the site on every site host with the recipe's script;
#  10 the primary lost: reads go on from the replicas, writes wait; the old primary is fenced,
#     a replica promoted by hand and the other follows it; the old primary started again stays
#     out.
# No request of the load may fail (but for those in flight on the host killed in 3), and none
# may take longer than 6 s.
#   DAVNOPIS_WEB_BIN=build/asan/cmd/web/web cluster_test.sh [RECIPE_DIR]
# Needs root (namespaces); reports a skip where namespaces cannot be made. After a failure,
# DAVNOPIS_CLUSTER_HOLD=SECONDS keeps the hosts up that long for a look.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../deploy/common.sh"
source "$here/hosts.sh"
recipe=$(cd "${1:-$here/../../deploy/cluster}" && pwd)
single=$(dirname "$recipe")
source_dir=${DAVNOPIS_SOURCE_DIR:-$here/../..}
pgbin=${DAVNOPIS_TEST_PG_BINDIR:-/usr/lib/postgresql/15/bin}
web=${DAVNOPIS_WEB_BIN:-}
[ -z "$web" ] || web=$(realpath "$web")

[ "$(id -u)" -eq 0 ] || skip "the hosts are network namespaces, which only root can make"
command -v ip >/dev/null || skip "no ip command (iproute2)"
[ -x "$web" ] || fail "DAVNOPIS_WEB_BIN ($web) is not an executable"
need nginx pgbouncer openssl curl python3 psql runuser pg_basebackup nft faketime ss \
  "$pgbin/initdb" "$pgbin/pg_ctl"

# Named namespaces are global to the machine: the name holds this run's pid and a random part,
# and a run that was killed before it could clean up is swept by the next one.
hosts_sweep davnopis-cl
hosts_prefix=davnopis-cl$$-$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')
ip netns add "$hosts_prefix-probe" 2>/dev/null || skip "this machine does not let us make network namespaces"
ip netns del "$hosts_prefix-probe"

cluster_dir=$(mktemp -d /tmp/davnopis-cluster.XXXXXX)
source "$here/cluster.sh"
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
    for log in db1/postgres.log db2/postgres.log db3/postgres.log s1/site.log s1/health.log \
      s1/pgbouncer/pgbouncer-1.log s1/nginx/error.log lb/error.log; do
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
# The README's promises: how long a reader may wait for a page while one host or link fails,
# how soon a site host whose database is down or cut off gives up, and the replicas' lag.
slow_ms=6000 give_up_ms=3000 lag_ms=1000

# --- The hosts and their daemons.
for h in lb db1 db2 db3 s1 s2 s3 rd; do host_add "$h" "$(octet_of "$h")" || fail "could not make host $h"; done
cluster_prepare || fail "the recipe could not be installed"
db_primary_make db1 3 20 || fail "the primary did not come up"
db_replica_make db2 db1 || fail "replica db2 was not made"
db_replica_make db3 db1 || fail "replica db3 was not made"
db_streaming db1 db2 db3 || fail "the replicas do not stream, each under its own name"
declare -A db_of=([s1]=db2 [s2]=db3 [s3]=db1)
for s in s1 s2 s3; do
  site_make "$s" "${db_of[$s]}" 2 || fail "site host $s was not made"
  site_host_start "$s" || fail "site host $s did not start"
done
balancer_make lb || fail "the balancer was not made"
balancer_start lb || fail "the balancer did not start"

# get_balancer PATH OUT / get_site HOST PATH OUT: the body in OUT, the status printed.
get_balancer() {
  on rd curl -s --max-time 20 --cacert "$cluster_dir/lb/fullchain.pem" \
    --resolve "news.example.org:443:$(addr_of lb)" -o "$2" -w '%{http_code}' \
    "https://news.example.org$1" || true
}
get_site() { on "$1" curl -s --max-time 20 -o "$3" -w '%{http_code}' "http://127.0.0.1:8080$2" || true; }
# timed CMD...: CMD's output, then how long it took in ms.
timed() { local t; t=$(now); printf '%s %s\n' "$("$@")" "$(ms_since "$t")"; }

sql() { db_admin "$1" -At -d zorevovazez -c "$2"; }
# site_sql HOST SQL: as the site's role, through HOST's PgBouncers, as the site logs in.
(umask 077; printf '*:5432:zorevovazez:novarium:%s\n' \
  "$(sed -e 's/\\/\\\\/g' -e 's/:/\\:/g' "$secrets/db-password")" >"$secrets/pgpass")
site_sql() {
  on "$1" env PGPASSFILE="$secrets/pgpass" psql -X -q -At -v ON_ERROR_STOP=1 --no-password \
    "host=localhost port=5432 dbname=zorevovazez user=novarium" -c "$2" 2>&1
}
yesterday=$(date -u -d yesterday +%F)
{
  echo /
  echo "/dan/$yesterday"
  sql db1 "select '/' || id || '/' || slug from articles order by id desc limit 4"
} >"$cluster_dir/pages"
[ "$(wc -l <"$cluster_dir/pages")" -eq 6 ] || fail "the demo data has too few articles"
# The load asks for many pages, so that the balancer's micro-cache leaves most to the hosts.
{ echo /; echo "/dan/$yesterday"; sql db1 "select '/' || id || '/' || slug from articles order by id"; } \
  >"$cluster_dir/paths"

# --- The load, from the reader's host, for the whole run.
ip netns exec "$(ns_of rd)" python3 "$here/load.py" --address "$(addr_of lb)" \
  --host news.example.org --cafile "$cluster_dir/lb/fullchain.pem" --paths "$cluster_dir/paths" \
  --out "$cluster_dir/load.log" --workers 4 --rate 30 --max-seconds 600 &
load_pid=$!
sleep 1

# window START END: "REQUESTS FAILED SLOW" of the load's requests that started in
# [START, END); SLOW took longer than the README's bound.
window() {
  awk -v a="$1" -v b="$2" -v slow="$slow_ms" '$1 >= a && $1 < b {
      n++; if ($3 != 200) bad++; if (($2 - $1) * 1000 > slow) late++ }
    END { printf "%d %d %d\n", n, bad, late }' "$cluster_dir/load.log"
}
# check_window N WHAT: the scenario's requests all succeeded, none slowly.
check_window() {
  local n bad late
  read -r n bad late <<<"$(window "${started[$1]}" "${ended[$1]}")"
  say "$1 $2: $n requests, $bad failed, $late took longer than $slow_ms ms"
  [ "$bad" = 0 ] || fail "$1: $bad requests failed"
  [ "$late" = 0 ] || fail "$1: $late requests took longer than $slow_ms ms"
}
declare -A started ended
# wait_until MS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds, for up to MS.
wait_until() {
  local ms=$1 what=$2 t
  shift 2
  t=$(now)
  until "$@"; do
    [ "$(ms_since "$t")" -lt "$ms" ] || fail "$what (waited $ms ms)"
    sleep 0.1
  done
}

# --- 1. The balancer's pages are every single host's pages, over links that are all TLS.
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
done <"$cluster_dir/pages"
get_balancer / "$cluster_dir/page.lb" >/dev/null
grep -q -F "href=\"$top_path\"" "$cluster_dir/page.lb" ||
  fail "1: the front page does not link today's newest article $top_path"

# Every connection between hosts is TLS: the WAL streams and the site hosts' backends.
for h in db1 db2 db3; do
  read -r tls plain <<<"$(db_admin "$h" -At -F ' ' -d postgres -c "select count(*) filter (where s.ssl),
    count(*) filter (where not s.ssl) from pg_stat_ssl s join pg_stat_activity a using (pid)
    where a.client_addr is not null and a.client_addr <> '127.0.0.1'")"
  [ "$plain" = 0 ] || fail "1: $h has $plain connections from other hosts without TLS"
  [ "$tls" -gt 0 ] || fail "1: $h has no TLS connection from another host"
done
# And nothing in the clear is let in.
out=$(on s1 env PGPASSFILE="$secrets/pgpass" psql -X -At --no-password \
  "host=$(addr_of db2) port=5432 dbname=zorevovazez user=novarium sslmode=disable" -c 'select 1' 2>&1) &&
  fail "1: db2 lets the site's role in without TLS"
grep -q 'pg_hba.conf rejects' <<<"$out" || fail "1: a login without TLS failed for another reason: $out"
# The site's role reads; it can neither change the table nor plant one of its own.
[ "$(site_sql s1 'select count(*) > 0 from articles')" = t ] || fail "1: the site's role cannot read articles"
for statement in 'drop table articles' 'delete from articles' 'create table articles (id int)' \
  'create schema novarium' 'create table public.planted (id int)'; do
  if out=$(site_sql s3 "$statement"); then fail "1: the site's role may $statement"; fi
  grep -q -E 'must be owner|permission denied|read-only' <<<"$out" || fail "1: $statement failed for another reason: $out"
done
# The micro-cache: a page asked for twice within a second is asked of a host once; a second
# later it is asked again.
cache_of() {
  get_balancer "$1" /dev/null >/dev/null
  sleep 0.2
  grep -F "\"GET $1 HTTP" "$cluster_dir/lb/access.log" | tail -n 1 | awk -F'"' '{ print $(NF - 1) }'
}
probe=/nema-takve-stranice-$$
[ "$(cache_of "$probe")" = MISS ] || fail "1: a new page came from the cache"
[ "$(cache_of "$probe")" = HIT ] || fail "1: a 404 asked for again at once did not come from the cache"
# nginx counts whole seconds: a copy kept for 1 s lives 1 to 2 s.
sleep 2.2
[ "$(cache_of "$probe")" != HIT ] || fail "1: the cache kept a 404 for more than two seconds"
ended[1]=$(now)
say "1 pages: the balancer and all 3 site hosts serve the same $(wc -l <"$cluster_dir/pages") pages; every link between hosts is TLS, none in the clear is let in; the site's role only reads; the cache keeps a page one to two seconds"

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
[ "$(max "${lags_page[@]}")" -le "$lag_ms" ] || fail "2: a new article took longer than $lag_ms ms to reach a replica's front page"

# --- 3. A site host killed and started again.
sleep 1
started[3]=$(now)
t_kill=$(now)
host_kill s1 KILL
for i in $(seq 100); do host_idle s1 && break; sleep 0.05; done
host_idle s1 || fail "3: processes on s1 outlived SIGKILL"
sleep 4
rm -f "$cluster_dir"/s1/pgbouncer/run/*/*.pid "$cluster_dir/s1/nginx/nginx.pid"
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
read -r n bad late <<<"$(window "${started[3]}" "${ended[3]}")"
say "3 site host s1 killed (SIGKILL) and restarted: $n requests, $bad failed, $late took longer than $slow_ms ms; $inflight were in flight on s1 when it died; the balancer passed $passed_on requests from s1 to another host"
[ "$bad" -le "$inflight" ] || fail "3: $bad requests failed, more than the $inflight in flight on the killed host"
[ "$late" = 0 ] || fail "3: $late requests took longer than $slow_ms ms"

# out_for HOST TEXT: the health check has HOST out of the balancer for a reason with TEXT;
# health_clear HOST: it has HOST in.
out_for() { health_out "$1" | grep -q -F "$2"; }
health_clear() { [ -z "$(health_out "$1")" ]; }

# gives_up HOST SCENARIO: a page asked of HOST's site answers 500 within the README's bound.
gives_up() {
  local code ms
  read -r code ms <<<"$(timed get_site "$1" / /dev/null)"
  [ "$code" = 500 ] || return 1
  [ "$ms" -le "$give_up_ms" ] || fail "$2: $1 took $ms ms to give up, more than $give_up_ms ms"
  echo "$ms" >"$cluster_dir/gave-up"
}

# --- 4. A replica stopped: its site host answers 500 at once, readers still get their pages.
started[4]=$(now)
db_stop db2 fast || fail "4: db2 did not stop"
wait_until 20000 "4: s1 does not answer 500 with its replica down" gives_up s1 4
sleep 4
db_start db2 || fail "4: db2 did not start again"
wait_until 60000 "4: s1 does not serve again after its replica came back" site_serves_steadily s1
db_streaming db1 db2 db3 || fail "4: db2 does not stream again"
ended[4]=$(now)
passed_500=$(balancer_log "${started[4]}" "${ended[4]}" s1 0 \
  'end >= a && end < b && st[1] == 500 && (2 in st) { n++ } END { print n + 0 }')
check_window 4 "replica db2 stopped: s1 answered 500 in $(cat "$cluster_dir/gave-up") ms; the balancer passed $passed_500 requests answered 500 to another host"

# --- 5. A site host cut off from its replica: packets dropped, nothing refused.
started[5]=$(now)
link_cut s1 db2 || fail "5: could not cut s1 off from db2"
wait_until 20000 "5: s1 does not answer 500 when cut off from its replica" gives_up s1 5
sleep 12
link_heal s1 || fail "5: could not heal the link"
wait_until 60000 "5: s1 does not serve again after its link came back" site_serves_steadily s1
wait_until 20000 "5: s1's health check does not put it back" health_clear s1
ended[5]=$(now)
check_window 5 "s1 cut off from its replica for 12 s: it answered 500 in $(cat "$cluster_dir/gave-up") ms"

# --- 6. The balancer cut off from a site host.
started[6]=$(now)
link_cut lb s2 || fail "6: could not cut the balancer off from s2"
sleep 12
link_heal lb || fail "6: could not heal the link"
sleep 11
ended[6]=$(now)
timeouts=$(balancer_log "${started[6]}" "${ended[6]}" s2 0 \
  'end >= a && end < b && addrs[1] == host && st[1] == 504 && (2 in st) { n++ } END { print n + 0 }')
check_window 6 "the balancer cut off from s2 for 12 s: $timeouts requests timed out on s2 and were passed on"

# --- 7. A replica whose replay stops: its site host is taken out of the balancer.
# replayed_on HOST LSN: HOST has replayed the primary's WAL up to LSN.
replayed_on() { [ "$(db_admin "$1" -At -d postgres -c "select pg_last_wal_replay_lsn() >= '$2'")" = t ]; }
fresh_commit() {
  local lsn
  lsn=$(db_admin db1 -At -d postgres -c 'create table if not exists filler (n int); insert into filler values (1); select pg_current_wal_lsn()')
  wait_until 10000 "7: db2 does not replay" replayed_on db2 "$lsn"
}
new_article() {
  local id
  id=$(sql db1 "select max(id) + 1 from articles")
  sql db1 "insert into articles values ($id, '$1', 'Tekst vijesti za provjeru.', 'n-$id', 'https://example.org/$id', 1, now())" >/dev/null
}
started[7]=$(now)
# The bytes bound: three WAL segments (48 MB) received and not replayed. The time bound (10 s
# since the last replayed commit, which is fresh) cannot have been met yet.
fresh_commit
db_admin db2 -d postgres -c 'select pg_wal_replay_pause()' >/dev/null
t=$(now)
title="Vijest dok replika stoji $$"
new_article "$title"
for i in 1 2 3; do db_admin db1 -d postgres -c 'insert into filler values (1)' -c 'select pg_switch_wal()' >/dev/null; done
wait_until 8000 "7: s1 stays in the balancer with 48 MB not replayed" out_for s1 bytes
out_bytes_ms=$(ms_since "$t")
[ "$(on s1 curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1/)" = 503 ] || fail "7: s1's nginx does not answer 503 while out"
# The micro-cache answers the first request after a copy's time (1 to 2 s) with that copy, and
# asks a host for the next.
sleep 2.2
get_balancer / /dev/null >/dev/null
sleep 0.5
for i in $(seq 20); do
  get_balancer / "$cluster_dir/page.lb" >/dev/null
  grep -q -F "$title" "$cluster_dir/page.lb" || fail "7: front page $i through the balancer lacks the newest article"
  sleep 0.1
done
db_admin db2 -d postgres -c 'select pg_wal_replay_resume()' >/dev/null
wait_until 8000 "7: s1 is not put back when its replica replays again after the bytes bound" health_clear s1
# The time bound: a commit waits, and nothing else.
fresh_commit
db_admin db2 -d postgres -c 'select pg_wal_replay_pause()' >/dev/null
t=$(now)
new_article "Vijest koja čeka $$"
wait_until 16000 "7: s1 stays in the balancer with a commit waiting 16 s" out_for s1 'replays nothing'
out_time_ms=$(ms_since "$t")
[ "$out_time_ms" -ge 8000 ] || fail "7: s1 went out after $out_time_ms ms, before the 10 s bound"
db_admin db2 -d postgres -c 'select pg_wal_replay_resume()' >/dev/null
wait_until 8000 "7: s1 is not put back when its replica replays again after the time bound" health_clear s1
ended[7]=$(now)
check_window 7 "db2's replay paused: s1 out after $out_bytes_ms ms with 48 MB waiting, after $out_time_ms ms with a commit waiting; 20 of 20 front pages through the balancer had the newest article"

# --- 8. A site host whose clock is a day ahead.
started[8]=$(now)
health_stop s2
health_start s2 faketime -f +1d
wait_until 8000 "8: s2 stays in the balancer with its clock a day ahead" out_for s2 clock
[ "$(on lb curl -s -o /dev/null -w '%{http_code}' "http://$(addr_of s2)/")" = 503 ] ||
  fail "8: s2's nginx does not answer the balancer 503 while out"
sleep 3
health_stop s2
health_start s2
wait_until 8000 "8: s2 is not put back with its clock right" health_clear s2
ended[8]=$(now)
check_window 8 "s2's clock a day ahead: out of the balancer, then back"

# --- 9. A rolling restart of every site host, with the recipe's script.
# The script refuses to start on a host that does not serve, so every host serves first.
for s in s1 s2 s3; do
  wait_until 30000 "9: $s does not serve before the rolling restart" site_serves_steadily "$s"
done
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
started[9]=$(now)
DAVNOPIS_REMOTE="ip netns exec" DAVNOPIS_RESTART="$cluster_dir/site-ctl restart" \
  "$lib/rolling-restart.sh" "$(ns_of s1)" "$(ns_of s2)" "$(ns_of s3)" >"$cluster_dir/rolling.log" 2>&1 ||
  fail "9: the rolling restart failed: $(cat "$cluster_dir/rolling.log")"
sleep 2
ended[9]=$(now)
check_window 9 "rolling restart of the site on s1, s2, s3"

# --- 10. The primary lost: reads from the replicas, writes wait; then the old primary fenced,
# a replica promoted by hand, and the old primary started again.
started[10]=$(now)
db_stop db1 fast || fail "10: the primary did not stop"
if sql db1 "insert into articles values (999999, 't', 'tekst tekst', 's', 'u', 1, now())" 2>/dev/null; then
  fail "10: a write succeeded with the primary down"
fi
wait_until 20000 "10: s3 does not answer 500 with the primary down" gives_up s3 10
for s in s1 s2; do site_serves "$s" || fail "10: $s does not serve from its replica with the primary down"; done
sleep 3
on_pg db1 "$lib/db-fence.sh" "$cluster_dir/db1/data" >"$cluster_dir/fence.log" 2>&1 ||
  fail "10: db-fence.sh failed: $(cat "$cluster_dir/fence.log")"
on_pg db2 env PGHOST="$cluster_dir/db2/sock" "$lib/db-promote.sh" \
  >"$cluster_dir/promote.log" 2>&1 || fail "10: db-promote.sh failed: $(cat "$cluster_dir/promote.log")"
on_pg db3 env PGHOST="$cluster_dir/db3/sock" PGPASSFILE="$cluster_dir/db3/pgpass" DAVNOPIS_TLS_CA="$cluster_dir/db3/tls/ca.crt" \
  "$lib/db-replica-follow.sh" "$(addr_of db2)" db3 - <"$secrets/replication-password" \
  >"$cluster_dir/follow.log" 2>&1 || fail "10: db-replica-follow.sh failed: $(cat "$cluster_dir/follow.log")"
db_streaming db2 db3 || fail "10: db3 does not stream from the promoted db2"
# The writer moves to the new primary; s3's PgBouncers are pointed at it and reloaded.
id=$(sql db2 "select max(id) + 1 from articles")
title="Vijest sa novog primarnog servera $id"
sql db2 "insert into articles values ($id, '$title', 'Tekst poslije promocije.', 'nova-$id', 'https://example.org/$id', 1, now())" >/dev/null ||
  fail "10: the promoted db2 takes no writes"
DAVNOPIS_PGBOUNCER_CONF=$cluster_dir/s3/pgbouncer DAVNOPIS_PGBOUNCER_RUN=$cluster_dir/s3/pgbouncer/run \
  DAVNOPIS_PGBOUNCER_LOG=$cluster_dir/s3/pgbouncer "$lib/site-pgbouncer-setup.sh" "$(addr_of db2)" 2 >/dev/null
for f in "$cluster_dir"/s3/pgbouncer/run/*/pgbouncer.pid; do kill -HUP "$(cat "$f")"; done
shows_title() { get_site "$1" / "$cluster_dir/page.new" >/dev/null && grep -q -F "$title" "$cluster_dir/page.new"; }
for s in s1 s2 s3; do wait_until 60000 "10: $s does not show the article written on the new primary" shows_title "$s"; done
# The old primary, started again by mistake, comes up fenced: no one logs in, nothing is written.
db_start db1 || fail "10: the fenced db1 does not start at all"
if out=$(db_admin db1 -At -d zorevovazez -c 'select 1' 2>&1); then fail "10: the fenced db1 lets a client in"; fi
grep -q -i 'not accepting connections\|not yet accepting\|hot standby mode is disabled' <<<"$out" ||
  fail "10: the fenced db1 refuses a client for another reason: $out"
db_streaming db2 db3 || fail "10: db3 no longer streams from db2 once the old primary is back"
sleep 1
ended[10]=$(now)
check_window 10 "primary db1 stopped: writes refused, s3 answered 500 in $(cat "$cluster_dir/gave-up") ms, s1 and s2 served from their replicas; db1 fenced, db2 promoted by hand, db3 follows it, s3 moved to it; db1 started again stays out"

kill "$load_pid"
wait "$load_pid" || true
load_pid=
read -r total bad late <<<"$(window 0 9999999999)"
rate=$(awk '{ if (!a || $1 < a) a = $1; if ($2 > b) b = $2 } END { printf "%.0f", NR / (b - a) }' "$cluster_dir/load.log")
hits=$(awk -F'"' '$(NF - 1) == "HIT" { n++ } END { print n + 0 }' "$cluster_dir/lb/access.log")
say "load: $total requests through the balancer (~$rate/s), $bad failed, $late took longer than $slow_ms ms; $hits of the balancer's answers came from its cache"
echo "RESULT load_requests $total"
echo "RESULT load_failed $bad"
# Every failure must lie in scenario 3's window.
outside=$(awk -v a="${started[3]}" -v b="${ended[3]}" '$3 != 200 && ($1 < a || $1 >= b) { n++ } END { print n + 0 }' "$cluster_dir/load.log")
[ "$outside" = 0 ] || fail "$outside requests failed outside the scenarios' windows"
[ "$late" = 0 ] || fail "$late requests took longer than $slow_ms ms"
[ "$total" -gt 500 ] || fail "the load made only $total requests"
cached_errors=$(awk -F'"' '$(NF - 1) ~ /HIT|STALE|UPDATING/ { split($3, f, " "); if (f[1] >= 500) n++ } END { print n + 0 }' "$cluster_dir/lb/access.log")
[ "$cached_errors" = 0 ] || fail "the balancer answered $cached_errors errors from its cache"
