#!/usr/bin/env bash
# Gives the site's role its database on the primary, as the single host has it: the
# superuser owns the database zorevovazez, its schema and the table articles; the role
# novarium may only connect, use the schema and read the articles, so that it can neither
# change the table nor plant one of its own that comes first on its search path. Replication
# copies all of it to the replicas. Run on the primary as the postgres user:
#   db-site-setup.sh PASSWORD_FILE [SCHEMA_SQL]
# PASSWORD_FILE holds the site's password (printable ASCII, one line; "-" reads standard
# input): the same password goes to each site host's /etc/davnopis/db-password. SCHEMA_SQL
# (the repository's db/schema.sql) makes the table where it is missing. Safe to run again:
# the password is set anew, and a database that the role owned is taken back and cleared of
# what the role made there.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || usage
password_file=$1 schema=${2:-}
[ -z "$schema" ] || [ -f "$schema" ] || die "no file $schema"
password=$(read_password "$password_file") || die "cannot read a password from $password_file"
# As for the replication role, the server gets only the SCRAM secret.
secret=$(scram_secret <<<"$password") || die "the password in $password_file is not usable"

SECRET=$secret admin -d postgres <<'SQL'
\getenv secret SECRET
select 'create role novarium' where not exists (select from pg_roles where rolname = 'novarium') \gexec
select format('alter role novarium login nosuperuser nocreatedb nocreaterole noreplication nobypassrls password %L',
              :'secret') \gexec
select 'create database zorevovazez'
  where not exists (select from pg_database where datname = 'zorevovazez') \gexec
alter database zorevovazez owner to current_user;
SQL
admin -d zorevovazez <<'SQL'
alter schema public owner to current_user;
select 'alter table public.articles owner to current_user'
  where to_regclass('public.articles') is not null \gexec
drop owned by novarium;
SQL
if [ -n "$schema" ]; then admin -d zorevovazez -f "$schema"; fi
[ "$(admin -At -d zorevovazez -c "select to_regclass('public.articles') is not null")" = t ] ||
  die "zorevovazez has no table articles; give db/schema.sql as SCHEMA_SQL"
admin -d zorevovazez <<'SQL'
revoke all on database zorevovazez from public;
revoke all on schema public from public;
grant connect on database zorevovazez to novarium;
grant usage on schema public to novarium;
grant select on public.articles to novarium;
SQL
echo "zorevovazez belongs to $(admin -At -d postgres -c 'select current_user'); novarium may read its articles"
