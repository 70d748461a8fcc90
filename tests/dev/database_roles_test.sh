#!/usr/bin/env bash
# The test database as ./dev sets it up: the cluster's superuser owns the database, its schema and
# the table, and the site's role can read the articles but create nothing, so no table of its own
# can come before the real one on its search path.
set -euo pipefail
skip() { printf 'SKIP: %s\n' "$*"; exit 77; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
[ -n "${DAVNOPIS_TEST_PSQL:-}" ] && [ -n "${DAVNOPIS_DB_PASSWORD:-}" ] ||
  skip "DAVNOPIS_TEST_PSQL and DAVNOPIS_DB_PASSWORD are set by ./dev test"

admin() { "$DAVNOPIS_TEST_PSQL" -At -c "$1"; }
# The site's own login: TCP, its password (through the environment), its database.
as_site() {
  PGPASSWORD=$DAVNOPIS_DB_PASSWORD psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p 5432 \
    -U novarium -d zorevovazez -c "$1" 2>&1
}

superuser=$(admin 'select current_user')
owners=$(admin "select (select pg_get_userbyid(datdba) from pg_database where datname = current_database()),
  (select pg_get_userbyid(nspowner) from pg_namespace where nspname = 'public'),
  (select pg_get_userbyid(relowner) from pg_class where oid = 'public.articles'::regclass)")
[ "$owners" = "$superuser|$superuser|$superuser" ] ||
  fail "database|schema|table owners are $owners, not $superuser"

out=$(as_site 'select count(*) from articles') || fail "the site's role cannot read the articles: $out"

# Each of these would let the role put a table of its own before public.articles.
while IFS= read -r sql; do
  if out=$(as_site "$sql"); then fail "the site's role may: $sql"; fi
  case $out in
    *"permission denied"* | *"does not exist"* | *"must be owner"*) ;;
    *) fail "$sql failed for another reason: $out" ;;
  esac
done <<'SQL'
create schema novarium
create table novarium.articles (id bigint)
create table public.articles_planted (id bigint)
create temp table articles (id bigint)
create view articles_v as select 1
alter table articles add column planted text
SQL
# The role's name is on its search path first; there must be no such schema to fill.
[ -z "$(admin "select 1 from pg_namespace where nspname = 'novarium'")" ] || fail "a schema novarium exists"
echo "ok: owned by $superuser; the site's role reads and creates nothing"
