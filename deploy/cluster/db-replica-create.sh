#!/usr/bin/env bash
# Makes this host a hot-standby replica of the primary: a base backup with its own replication
# slot, streaming from then on as the replication role. Run as the postgres user, with the
# server of this host stopped and DATA_DIR empty or absent:
#   db-replica-create.sh PRIMARY SLOT DATA_DIR PASSWORD_FILE
# PRIMARY is the primary's address, SLOT this replica's slot name (letters, digits, _), and
# PASSWORD_FILE holds the replication role's password. The password goes to the postgres
# user's password file (PGPASSFILE, else ~/.pgpass, mode 0600), never into the server's
# settings. Start the server afterwards (systemctl start postgresql, or pg_ctl start).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 4 ] || usage
primary=$1 slot=$2 data=$3 password_file=$4
[[ $slot =~ ^[a-z0-9_]+$ ]] || die "the slot name must be lower-case letters, digits and _"
[[ $primary =~ ^[A-Za-z0-9.:-]+$ ]] || die "PRIMARY must be a host name or an address"
if [ -d "$data" ] && [ -n "$(ls -A "$data")" ]; then die "$data is not empty"; fi
password=$(head -n 1 "$password_file") || die "cannot read $password_file"
[ -n "$password" ] || die "$password_file is empty"

passfile=${PGPASSFILE:-$HOME/.pgpass}
pgpass_set "$passfile" "$primary" "$password"

# -R writes primary_conninfo and standby.signal; -C -S makes the slot on the primary, so the
# primary keeps the WAL this replica has not received yet (up to max_slot_wal_keep_size).
mkdir -p "$data"
chmod 700 "$data"
PGPASSFILE=$passfile pg_basebackup -h "$primary" -p 5432 -U replicator -D "$data" \
  -R -X stream -C -S "$slot" -c fast --no-password

# Given only a password file, pg_basebackup names it in primary_conninfo; the password itself
# must never land in the server's settings.
auto=$data/postgresql.auto.conf
grep -q "^primary_conninfo = .*passfile=" "$auto" || die "$auto: primary_conninfo names no password file"
if grep -q "password=" "$auto"; then die "$auto holds a password; remove it from primary_conninfo"; fi
echo "replica of $primary in $data (slot $slot); start its server now"
