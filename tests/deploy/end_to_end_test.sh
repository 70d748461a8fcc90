#!/usr/bin/env bash
# The site as deployed: PostgreSQL on a spare port, PgBouncer from deploy/pgbouncer.ini on
# 127.0.0.1:5432 in front of it, the site binary on 8080 and nginx from deploy/nginx.conf on spare
# ports, all on loopback; the pages are walked through nginx over TLS.
#   DAVNOPIS_WEB_BIN=build/asan/cmd/web/web end_to_end_test.sh DEPLOY_DIR
# The shared test cluster on 5432 (DAVNOPIS_TEST_PGCTL) is stopped for the run and started again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
deploy=${1:-$here/../../deploy}
source_dir=${DAVNOPIS_SOURCE_DIR:-$here/../..}
pgbin=${DAVNOPIS_TEST_PG_BINDIR:-/usr/lib/postgresql/15/bin}
web=${DAVNOPIS_WEB_BIN:-}

[ -n "${DAVNOPIS_TEST_PSQL:-}" ] || skip "DAVNOPIS_TEST_PSQL is unset (run through ./dev test)"
[ -x "$web" ] || fail "DAVNOPIS_WEB_BIN ($web) is not an executable"
[ -d "$source_dir/web/tpl" ] || fail "no templates in $source_dir/web/tpl"
need nginx pgbouncer openssl curl ss psql wrk "$pgbin/initdb" "$pgbin/pg_ctl"

dir=$(mktemp -d /tmp/davnopis-deploy.XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/pg" "$dir/bouncer" "$dir/site/web" "$dir/nginx" "$dir/curl"
if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/pg" "$dir/bouncer"; fi

shared_stopped=no
site_pid=

# stop_pidfile FILE: ends the daemon whose pid FILE holds and waits until it is gone.
stop_pidfile() {
  local pid i
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  set +e
  if [ -n "$site_pid" ]; then kill "$site_pid" 2>/dev/null; wait "$site_pid" 2>/dev/null; fi
  stop_pidfile "$dir/nginx/nginx.pid"
  stop_pidfile "$dir/bouncer/pgbouncer.pid"
  [ -f "$dir/pg/data/postmaster.pid" ] &&
    as_pg "$pgbin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1
  if [ "$shared_stopped" = yes ]; then
    "$DAVNOPIS_TEST_PGCTL" start >/dev/null || echo "could not restart the shared PostgreSQL" >&2
  fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne "$SkipStatus" ]; then
    for log in pg/postgres.log bouncer/pgbouncer.log site/stdout site/stderr nginx/error.log; do
      [ -s "$dir/$log" ] && { echo "--- $log"; tail -n 30 "$dir/$log"; } >&2
    done
  fi
  rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# waitfor WHAT COMMAND...: runs COMMAND until it succeeds, for up to 15 s.
waitfor() {
  local what=$1 i
  shift
  for i in $(seq 150); do "$@" >/dev/null && return 0; sleep 0.1; done
  fail "$what did not come up"
}

# The site dials localhost:5432 whatever happens; PgBouncer must own that port.
if [ -n "${DAVNOPIS_TEST_PGCTL:-}" ] && port_taken 5432; then
  "$DAVNOPIS_TEST_PGCTL" stop -m fast >/dev/null
  shared_stopped=yes
fi
port_taken 5432 && fail "port 5432 is taken by something else"
port_taken 8080 && fail "port 8080 is taken; the site needs it"
# Below the kernel's ephemeral range, so that no other test's client socket can hold them.
pg_port=$(free_port 25432)
http_port=$(free_port 28080)
https_port=$(free_port $((http_port + 1)))

# --- PostgreSQL, as a production server would have it: SCRAM logins over TCP only.
as_pg "$pgbin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/pg/initdb.log" 2>&1 ||
  fail "initdb: $(tail -5 "$dir/pg/initdb.log")"
cat >>"$dir/pg/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$dir/pg'
password_encryption = 'scram-sha-256'
timezone = 'UTC'
EOF
as_pg "$pgbin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/postgres.log" -w -t 60 start >/dev/null ||
  fail "PostgreSQL did not start"
admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$dir/pg" -p "$pg_port" -U postgres "$@"; }

password="dep'loy\\$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
DAVNOPIS_NEW_PW=$password admin -d postgres <<'EOF'
\getenv pw DAVNOPIS_NEW_PW
select format('create role novarium login password %L', :'pw') \gexec
create database zorevovazez owner novarium;
EOF
admin -d zorevovazez -f "$source_dir/db/schema.sql"
admin -d zorevovazez <<'EOF'
grant select on articles to novarium;
insert into articles values
  (100, 'Sajam knjiga otvoren u Sarajevu', E'Prvi red.\nDrugi red sajamske price.', 'sajam-knjiga',
   'https://example.org/sajam', 1, '2024-03-05 12:00:00+00'),
  (101, 'Most u Mostaru dobio novu rasvjetu',
   E'Gradske sluzbe postavile su nove lampe.\n' || repeat('Radovi su trajali sedmicu. ', 60),
   'most-rasvjeta', 'https://example.org/most', 2,
   now() - least(interval '1 minute', now() - date_trunc('day', now())));
EOF

# --- PgBouncer from the recipe; only its paths and the server's port differ.
# The auth file holds the server's own SCRAM secret, made as the README says.
admin -d postgres -At \
  -c "select format('\"%s\" \"%s\"', rolname, rolpassword) from pg_authid where rolname = 'novarium'" \
  >"$dir/bouncer/userlist.txt"
grep -q '^"novarium" "SCRAM-SHA-256\$' "$dir/bouncer/userlist.txt" || fail "no SCRAM secret for novarium"
sed -e "s|port=5433|port=$pg_port|" \
    -e "s|^unix_socket_dir = .*|unix_socket_dir = $dir/bouncer|" \
    -e "s|^logfile = .*|logfile = $dir/bouncer/pgbouncer.log|" \
    -e "s|^pidfile = .*|pidfile = $dir/bouncer/pgbouncer.pid|" \
    -e "s|^auth_file = .*|auth_file = $dir/bouncer/userlist.txt|" \
    "$deploy/pgbouncer.ini" >"$dir/bouncer/pgbouncer.ini"
if grep -n -E '^[^;]*(port=5433|/var/|/etc/)' "$dir/bouncer/pgbouncer.ini" >&2; then
  fail "pgbouncer.ini: the lines above were not moved into the test folder"
fi
if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/bouncer"/*; fi
as_pg pgbouncer -d -q "$dir/bouncer/pgbouncer.ini" || fail "PgBouncer did not start"

through_bouncer() {
  PGPASSWORD=$1 psql -X -At -h 127.0.0.1 -p 5432 -U novarium -d zorevovazez -c "$2" 2>&1
}
waitfor PgBouncer port_taken 5432
got=$(through_bouncer "$password" 'select count(*) from articles') ||
  fail "a SCRAM login through PgBouncer failed: $got"
[ "$got" = 2 ] || fail "through PgBouncer: want 2 articles, got $got"
if got=$(through_bouncer "not-$password" 'select 1'); then
  fail "PgBouncer let in a wrong password"
fi
grep -q 'authentication failed' <<<"$got" || fail "wrong password: unexpected error $got"

# --- The site, in a working folder holding the project's templates.
cp -r "$source_dir/web/tpl" "$dir/site/web/tpl"
[ -d "$source_dir/web/data" ] && cp -r "$source_dir/web/data" "$dir/site/web/data"
(umask 077; printf '%s\n' "$password" >"$dir/site/db-password")
(cd "$dir/site" && exec env -u DAVNOPIS_DB_PASSWORD DAVNOPIS_DB_PASSWORD_FILE="$dir/site/db-password" \
  TZ=UTC "$web" >"$dir/site/stdout" 2>"$dir/site/stderr") &
site_pid=$!
site_up() { kill -0 "$site_pid" 2>/dev/null || fail "the site exited"; port_taken 8080; }
waitfor "the site" site_up

# --- nginx from the recipe, on spare loopback ports with a throwaway certificate.
nginx_conf "$deploy/nginx.conf" "$dir/nginx" "$http_port" "$https_port"
# Each request's cache outcome, for the micro-cache checks below.
sed -i -e "s|^\( *\)access_log $dir/nginx/access.log;|\1log_format cache '\$upstream_cache_status \$status \$request_uri';\n\1access_log $dir/nginx/cache.log cache;|" \
  "$dir/nginx/nginx.conf"
nginx -q -e "$dir/nginx/error.log" -c "$dir/nginx/nginx.conf" || fail "nginx did not start"
waitfor nginx port_taken "$https_port"

# fetch NAME URL [CURL ARGS]: headers in curl/NAME.h, body in curl/NAME, prints the status.
host=news.example.org
fetch() {
  local name=$1
  shift
  curl -sS --max-time 10 --cacert "$dir/nginx/fullchain.pem" \
    --resolve "$host:$https_port:127.0.0.1" --resolve "$host:$http_port:127.0.0.1" \
    -D "$dir/curl/$name.h" -o "$dir/curl/$name" -w '%{http_code}' "$@"
}
base=https://$host:$https_port
header() { grep -i "^$2:" "$dir/curl/$1.h" | tr -d '\r' | sed 's/^[^:]*: *//'; }
body_has() { grep -q -F -- "$2" "$dir/curl/$1" || fail "$1: the page lacks \"$2\""; }

# expect NAME STATUS URL [CURL ARGS]: fetches URL and fails unless it answers with STATUS.
expect() {
  local name=$1 want=$2 got
  shift 2
  got=$(fetch "$name" "$@") || fail "$name: curl failed"
  [ "$got" = "$want" ] || fail "$name: status $got, want $want: $(head -c 300 "$dir/curl/$name")"
}

expect front 200 "$base/"
body_has front 'Most u Mostaru dobio novu rasvjetu'
expect day 200 "$base/dan/2024-03-05"
body_has day 'Sajam knjiga otvoren u Sarajevu'
body_has day 'Davnopis na dan 2024-03-05'
# The article page runs three statements; with transaction pooling each may meet another backend.
expect article 200 "$base/101/most-rasvjeta"
body_has article 'Most u Mostaru dobio novu rasvjetu'
body_has article '/100/sajam-knjiga'
expect missing 404 "$base/nema/ovoga"
body_has missing '404 page not found'
expect wrongslug 404 "$base/101/drugi-slug"

# Compressed only for a client that asks, and caches are told so.
expect gzip 200 "$base/101/most-rasvjeta" -H 'Accept-Encoding: gzip'
[ "$(header gzip Content-Encoding)" = gzip ] || fail "gzip: not compressed: $(cat "$dir/curl/gzip.h")"
header gzip Vary | grep -q -i accept-encoding || fail "gzip: no Vary: Accept-Encoding"
gunzip -c <"$dir/curl/gzip" | grep -q -F 'Most u Mostaru dobio novu rasvjetu' ||
  fail "gzip: the body does not unpack to the article page"
[ -z "$(header article Content-Encoding)" ] || fail "article: compressed without being asked"
[ -n "$(header front Strict-Transport-Security)" ] || fail "front: no Strict-Transport-Security"

# The longest request line nginx takes gets its redirect through: each quote in the path comes
# back as "%22", so the Location is about three times the line.
quotes=$(head -c 16000 /dev/zero | tr '\0' '"')
expect longredirect 301 "$base/" --http1.1 --request-target "//$quotes"
[ "$(header longredirect Location)" = "/${quotes//\"/%22}" ] ||
  fail "longredirect: Location is $(header longredirect Location | head -c 100)..."

# Plain HTTP only sends readers to HTTPS.
expect plain 301 "http://$host:$http_port/dan/2024-03-05?x=1"
[ "$(header plain Location)" = "https://$host/dan/2024-03-05?x=1" ] ||
  fail "plain: Location is $(header plain Location)"

# nginx keeps its connection to the site open between pages instead of one per request.
[ -n "$(ss -Htn state established '( dport = :8080 )')" ] ||
  fail "nginx holds no kept-alive connection to the site"

# --- The micro-cache. cache_since N URI: the cache outcomes of URI after line N of the log.
cache_log=$dir/nginx/cache.log
log_lines() { wc -l <"$cache_log"; }
cache_since() { tail -n +"$(($1 + 1))" "$cache_log" | awk -v uri="$2" '$3 == uri { print $1, $2 }'; }

# A page, a redirect and a "not found" asked twice within their second: the second from the cache.
for target in /dan/2024-03-04 //dan/2024-03-04 /nema/ni-ovoga; do
  mark=$(log_lines)
  fetch twice1 "$base$target" --path-as-is >/dev/null
  fetch twice2 "$base$target" --path-as-is >/dev/null
  got=$(cache_since "$mark" "$target" | tr '\n' ' ')
  case $got in
    'MISS '*' HIT '*) ;;
    *) fail "$target asked twice: cache outcomes $got, want a MISS and then a HIT" ;;
  esac
done
# The cache keeps a compressed copy beside the plain one: readers that take gzip share it
# whatever else they list, and a reader that does not gets the plain copy.
mark=$(log_lines)
fetch zip1 "$base/dan/2024-03-03" -H 'Accept-Encoding: gzip' >/dev/null
fetch zip2 "$base/dan/2024-03-03" -H 'Accept-Encoding: gzip, deflate, br' >/dev/null
fetch plain1 "$base/dan/2024-03-03" >/dev/null
got=$(cache_since "$mark" /dan/2024-03-03 | awk '{ print $1 }' | tr '\n' ' ')
[ "$got" = "MISS HIT MISS " ] || fail "gzip, gzip again, plain: cache outcomes $got"
[ "$(header zip2 Content-Encoding)" = gzip ] || fail "zip2: the cached copy is not compressed"
gunzip -c <"$dir/curl/zip2" | grep -q -F 'Davnopis na dan 2024-03-03' || fail "zip2: does not unpack"
[ -z "$(header plain1 Content-Encoding)" ] || fail "plain1: compressed without being asked"
grep -q -F 'Davnopis na dan 2024-03-03' "$dir/curl/plain1" || fail "plain1: not the day page"

# The site's pages carry their validator through nginx, and a matching one gets 304.
expect tagged 200 "$base/dan/2024-03-05"
etag=$(header tagged ETag)
[ -n "$etag" ] || fail "tagged: no ETag through nginx"
expect notmodified 304 "$base/dan/2024-03-05" -H "If-None-Match: $etag"

# A failure is never kept: with the database out of reach the site answers 500 each time, and
# the first request after it is back gets the page.
stop_pidfile "$dir/bouncer/pgbouncer.pid"
mark=$(log_lines)
expect failing1 500 "$base/dan/2024-03-07"
expect failing2 500 "$base/dan/2024-03-07"
[ "$(header failing1 Cache-Control)" = no-store ] || fail "failing1: Cache-Control is not no-store"
cache_since "$mark" /dan/2024-03-07 | grep -q '^HIT' && fail "a 500 came from the cache"
as_pg pgbouncer -d -q "$dir/bouncer/pgbouncer.ini" || fail "PgBouncer did not start again"
waitfor PgBouncer port_taken 5432
expect recovered 200 "$base/dan/2024-03-07"

# A breaking story under load: readers hammer the cached front page while a new article is
# written. nginx counts a copy's life in whole seconds, so a one-second copy lives up to 2 s;
# the article must show by then, plus the time the refresh takes to make the page (one page's
# time, and a quarter second for this loop's requests over TLS). Nearly every request is
# answered from the cache.
page_time=$(curl -sS -o /dev/null -w '%{time_total}' http://127.0.0.1:8080/)
mark=$(log_lines)
wrk -t 2 -c 64 -d 8s "https://127.0.0.1:$https_port/" >"$dir/wrk.txt" 2>&1 &
wrk_pid=$!
sleep 2
admin -d zorevovazez -c "insert into articles values (102, 'Hitna vijest: nova dionica autoputa otvorena',
  'Dionica je pustena u promet u podne, a vozaci su je odmah poceli koristiti.', 'hitna-vijest',
  'https://example.org/hitna', 3, now())" >/dev/null
written=$(date +%s.%N)
seen=
for i in $(seq 100); do
  asked=$(date +%s.%N)
  if fetch breaking "$base/" >/dev/null && grep -q -F 'Hitna vijest' "$dir/curl/breaking"; then
    seen=$asked
    break
  fi
  sleep 0.05
done
wait "$wrk_pid" || fail "wrk failed: $(cat "$dir/wrk.txt")"
[ -n "$seen" ] || fail "the new article did not reach the front page through nginx within 5 s"
took=$(awk -v a="$written" -v b="$seen" 'BEGIN { printf "%.2f", b - a }')
awk -v t="$took" -v p="$page_time" 'BEGIN { exit !(t <= 2.25 + p) }' ||
  fail "the new article took ${took}s to reach the cached front page (one page takes ${page_time}s)"
grep -q 'Non-2xx' "$dir/wrk.txt" && fail "under load some answers were not 2xx: $(cat "$dir/wrk.txt")"
read -r hits total < <(cache_since "$mark" / | awk '{ n++; if ($1 == "HIT") h++ } END { print h + 0, n + 0 }')
[ "$total" -gt 1000 ] || fail "only $total requests reached nginx under load"
[ $((hits * 100)) -ge $((total * 95)) ] ||
  fail "under load only $hits of $total front pages came from the cache"
echo "micro-cache: the new article showed after ${took}s; $hits of $total front pages from the cache"

echo "deploy chain: nginx (TLS) -> site -> PgBouncer (SCRAM, transaction pooling) -> PostgreSQL works"
