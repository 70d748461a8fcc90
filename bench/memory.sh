#!/usr/bin/env bash
# Peak memory of the site against 1, 16, 64 and 200 readers of one very large day (50,000
# articles, a 12 MB page) and of as many different 21 MB article pages, the site in a memory
# group of the unit's MemoryMax= (bench/memory.js).
# The site's connection values are fixed, so this starts its own PostgreSQL on localhost:5432:
# run it in a network namespace of its own (own-net) or where nothing else listens on 5432 and
# 8080.
#   bench/memory.sh WEB_BIN [ARTICLES]
set -euo pipefail
web=$(realpath "${1:?usage: bench/memory.sh build/release/cmd/web/web [articles]}")
articles=${2:-50000}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pgbin=/usr/lib/postgresql/15/bin
port=5432
for p in $port 8080; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "memory.sh: port $p is taken; run it under own-net" >&2
    exit 1
  fi
done

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
owner=$(if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi)
dir=$(mktemp -d /tmp/davnopis-memory-bench.XXXXXX)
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
max_connections = 600
password_encryption = 'scram-sha-256'
log_min_messages = warning
EOC
cat >"$dir/data/pg_hba.conf" <<'EOC'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
EOC
as_pg "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w start >/dev/null
cat >"$dir/psql" <<EOS
#!/bin/sh
exec psql -X -q -v ON_ERROR_STOP=1 -h '$dir/sock' -p $port -U '$owner' -d zorevovazez "\$@"
EOS
chmod 755 "$dir/psql"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
DAVNOPIS_BENCH_PW=$password psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p $port -U "$owner" \
  -d postgres <<'EOS'
\getenv pw DAVNOPIS_BENCH_PW
select format('create role novarium login password %L', :'pw') \gexec
create database zorevovazez owner novarium;
EOS
"$dir/psql" -f "$root/db/schema.sql"
"$dir/psql" -c 'grant select on articles to novarium'

DAVNOPIS_TEST_PSQL=$dir/psql DAVNOPIS_TEST_PGCTL=/bin/true DAVNOPIS_DB_PASSWORD=$password \
  node "$root/bench/memory.js" "$web" "$articles"
