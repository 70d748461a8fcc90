#!/usr/bin/env bash
# Makes this host a hot-standby replica of the primary: a base backup with its own replication
# slot, streaming from then on as the replication role over verified TLS. Run as the postgres
# user, with the server of this host stopped and DATA_DIR empty or absent:
#   db-replica-create.sh PRIMARY SLOT DATA_DIR PASSWORD_FILE
# PRIMARY is the primary's address (as its certificate names it), SLOT this replica's slot
# name (letters, digits, _; also its application_name on the primary), and PASSWORD_FILE holds
# the replication role's password ("-": standard input). The password goes to the postgres
# user's password file (PGPASSFILE, else ~/.pgpass, mode 0600), never into the server's
# settings. The primary's certificate is checked against the cluster's authority
# (DAVNOPIS_TLS_CA, default /etc/postgresql/15/main/tls/ca.crt). Start the server afterwards
# (systemctl start postgresql, or pg_ctl start).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 4 ] || usage
primary=$1 slot=$2 data=$3 password_file=$4
[[ $slot =~ ^[a-z0-9_]+$ ]] || die "the slot name must be lower-case letters, digits and _"
[[ $primary =~ ^[A-Za-z0-9.:-]+$ ]] || die "PRIMARY must be a host name or an address"
if [ -d "$data" ] && [ -n "$(ls -A "$data")" ]; then die "$data is not empty"; fi
password=$(read_password "$password_file") || die "cannot read a password from $password_file"

passfile=${PGPASSFILE:-$HOME/.pgpass}
pgpass_set "$passfile" "$primary" "$password"
conninfo=$(replication_conninfo "$primary" "$slot" "$passfile")

# -R writes standby.signal and a primary_conninfo; -C -S makes the slot on the primary, so the
# primary keeps the WAL this replica has not received yet (up to max_slot_wal_keep_size).
mkdir -p "$data"
chmod 700 "$data"
pg_basebackup -d "$conninfo" -D "$data" -R -X stream -C -S "$slot" -c fast --no-password

# Our own primary_conninfo, last in the file so that it wins: the one -R writes lacks the
# application_name (without it every replica would be "15/main" on the primary).
auto=$data/postgresql.auto.conf
printf "primary_conninfo = '%s'\n" "${conninfo//\'/\'\'}" >>"$auto"
if grep -q "password=" "$auto"; then die "$auto holds a password; remove it from primary_conninfo"; fi
echo "replica of $primary in $data (slot $slot); start its server now"
