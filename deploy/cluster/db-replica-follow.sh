#!/usr/bin/env bash
# Points this replica at a new primary (after db-promote.sh there) without a new base backup:
# the replica follows the new primary's timeline. Run on the replica as the postgres user:
#   db-replica-follow.sh NEW_PRIMARY SLOT PASSWORD_FILE
# SLOT is made on the new primary if it has none of that name. The password ("-": standard
# input) goes to the password file, and TLS is checked, as in db-replica-create.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 3 ] || usage
primary=$1 slot=$2 password_file=$3
[[ $slot =~ ^[a-z0-9_]+$ ]] || die "the slot name must be lower-case letters, digits and _"
[[ $primary =~ ^[A-Za-z0-9.:-]+$ ]] || die "NEW_PRIMARY must be a host name or an address"
[ "$(admin -At -d postgres -c 'select pg_is_in_recovery()')" = t ] ||
  die "this server is not a replica"
password=$(read_password "$password_file") || die "cannot read a password from $password_file"

passfile=${PGPASSFILE:-$HOME/.pgpass}
pgpass_set "$passfile" "$primary" "$password"
conninfo=$(replication_conninfo "$primary" "$slot" "$passfile")

# The replication role may make its own slot over a replication connection.
psql -X -q -At --no-password "$conninfo replication=true dbname=replication" \
  -c "CREATE_REPLICATION_SLOT $slot PHYSICAL RESERVE_WAL" >/dev/null 2>&1 || true
psql -X -q -At --no-password "$conninfo replication=true dbname=replication" \
  -c "READ_REPLICATION_SLOT $slot" | grep -q "^physical|" || die "no slot $slot on $primary"

PRIMARY_CONNINFO=$conninfo SLOT=$slot admin -d postgres >/dev/null <<'SQL'
\getenv conninfo PRIMARY_CONNINFO
\getenv slot SLOT
alter system set primary_conninfo = :'conninfo';
alter system set primary_slot_name = :'slot';
select pg_reload_conf();
SQL
echo "following $primary (slot $slot)"
