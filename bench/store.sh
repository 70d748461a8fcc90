#!/usr/bin/env bash
# The day listing of a 300-article day through Connect's connection string + ArticlesForDay, a
# fresh scram-sha-256 connection per call, at 1 and 32 callers, beside pgbench -C for the same
# statement with scram-sha-256 (what a libpq client gets) and with trust (how fast PostgreSQL
# starts backends). Starts its own cluster on port ${STORE_BENCH_PORT:-25433}, never 5432.
#   bench/store.sh BUILD_DIR_OF_THE_RELEASE_PRESET [SECONDS]
set -euo pipefail
build=${1:?usage: bench/store.sh build/release [seconds]}
seconds=${2:-10}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pgbin=/usr/lib/postgresql/15/bin
port=${STORE_BENCH_PORT:-25433}
bench=$build/bench/store_bench
[ -x "$bench" ] || { echo "store.sh: $bench is not built (cmake --build --preset release)" >&2; exit 1; }

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
owner=$(if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi)

dir=$(mktemp -d /tmp/davnopis-store-bench.XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/sock"
[ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"
cleanup() {
  as_pg "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
as_pg "$pgbin/initdb" -D "$dir/data" -U "$owner" --auth-local=trust --auth-host=reject -E UTF8 \
  --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
cat >>"$dir/data/postgresql.conf" <<EOC
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
max_connections = 200
password_encryption = 'scram-sha-256'
timezone = 'UTC'
log_min_messages = warning
EOC
cat >"$dir/data/pg_hba.conf" <<'EOC'
local all all trust
host all bench_trust 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOC
as_pg "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w start >/dev/null
psql_admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$port" -U "$owner" "$@"; }
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
# The password reaches psql through its environment, never its command line.
DAVNOPIS_BENCH_PW=$password psql_admin -d postgres <<'EOS'
\getenv pw DAVNOPIS_BENCH_PW
select format('create role novarium login password %L', :'pw') \gexec
create role bench_trust login;
create database zorevovazez owner novarium;
EOS
psql_admin -d zorevovazez -f "$root/db/schema.sql"
# Yesterday holds 300 articles; one in seventeen is too short to be listed.
psql_admin -d zorevovazez -v days=1 -v per_day=300 -f "$root/db/demo.sql"
psql_admin -d zorevovazez -c 'grant select on articles to novarium, bench_trust; analyze articles'
day=$(psql_admin -d zorevovazez -At -c "select (current_date - 1)::text")
next=$(psql_admin -d zorevovazez -At -c "select current_date::text")
listed=$(psql_admin -d zorevovazez -At -c "select count(*) from articles where created_at >= '$day' and created_at < '$next' and length(content) > 10")
echo "server: PostgreSQL on 127.0.0.1:$port, day $day with $listed listed articles, ${seconds}s per run, $(nproc) cores"

cat >"$dir/day.sql" <<EOS
select id,title, content, slug, original_url, source_id, created_at from articles where created_at >= '$day' and created_at < '$next' and LENGTH(content) > 10 order by id desc;
EOS

pgbench_tps() {  # USER CALLERS
  local jobs=$2
  [ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
  PGPASSWORD=$password "$pgbin/pgbench" -n -C -M extended -h 127.0.0.1 -p "$port" -U "$1" \
    -c "$2" -j "$jobs" -T "$seconds" -f "$dir/day.sql" zorevovazez 2>&1 |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1
}

ours() {  # CALLERS; the benchmark's own lines go to $dir/ours.txt
  DAVNOPIS_DB_PASSWORD=$password "$bench" "$port" "$day" "$1" "$seconds" >"$dir/ours.txt"
  sed -n 's/.* = \([0-9]*\)\/s.*/\1/p' "$dir/ours.txt"
}

for c in 1 32; do
  echo "--- $c caller(s)"
  o=$(ours "$c")
  cat "$dir/ours.txt"
  s=$(pgbench_tps novarium "$c")
  t=$(pgbench_tps bench_trust "$c")
  echo "ours (scram, cached key): $o/s   pgbench -C scram: $s tps   pgbench -C trust: $t tps"
  awk -v o="$o" -v s="$s" -v t="$t" 'BEGIN { printf "ratio to scram anchor %.2f, to trust anchor %.2f\n", o / s, o / t }'
  echo "RESULT store_day_c${c}_ours_per_s $o"
  echo "RESULT store_day_c${c}_pgbench_scram_tps $s"
  echo "RESULT store_day_c${c}_pgbench_trust_tps $t"
  awk -v o="$o" -v s="$s" -v t="$t" -v c="$c" 'BEGIN {
    printf "RESULT store_day_c%s_ratio_scram %.2f\nRESULT store_day_c%s_ratio_trust %.2f\n", c, o / s, c, o / t }'
done
