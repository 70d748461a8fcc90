#!/usr/bin/env bash
# Prepares the primary for streaming replicas: the replication role with its password, the
# pg_hba.conf lines of pg_hba-cluster.conf (db-hba.sh), and a check of the settings replicas
# rely on. Run on the primary as the postgres user, after installing postgresql-cluster.conf:
#   db-primary-setup.sh PASSWORD_FILE [HBA_LINES]
# PASSWORD_FILE holds the replication role's password (printable ASCII, one line); "-" reads it
# from standard input. HBA_LINES defaults to pg_hba-cluster.conf beside this script. psql
# reaches the server as usual (PGHOST, PGPORT). Safe to run again: the role's password is set
# anew, the lines are replaced.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || usage
password_file=$1
hba_lines=${2:-}

# The server gets the SCRAM secret, never the password itself, so no statement log or
# activity view can show it.
password=$(read_password "$password_file") || die "cannot read a password from $password_file"
secret=$(scram_secret <<<"$password") || die "the password in $password_file is not usable"
SECRET=$secret admin -d postgres <<'SQL'
\getenv secret SECRET
select format('create role replicator with replication login password %L', :'secret')
  where not exists (select from pg_roles where rolname = 'replicator') \gexec
select format('alter role replicator with replication login password %L', :'secret') \gexec
SQL

"$here/db-hba.sh" ${hba_lines:+"$hba_lines"}

# Replicas need these; listen_addresses and wal_level take effect only after a restart.
admin -At -d postgres -F ' ' <<'SQL' | while read -r name setting pending; do
select name, setting, pending_restart from pg_settings
 where name in ('wal_level', 'max_wal_senders', 'hot_standby_feedback', 'listen_addresses',
                'password_encryption', 'ssl')
SQL
  case $name in
    wal_level) [ "$setting" = replica ] || [ "$setting" = logical ] || echo "wal_level is $setting, want replica" ;;
    max_wal_senders) [ "$setting" -ge 2 ] || echo "max_wal_senders is $setting, want one per replica and a spare" ;;
    hot_standby_feedback) [ "$setting" = on ] || echo "hot_standby_feedback is $setting; install postgresql-cluster.conf" ;;
    password_encryption) [ "$setting" = scram-sha-256 ] || echo "password_encryption is $setting, want scram-sha-256" ;;
    ssl) [ "$setting" = on ] || echo "ssl is $setting; install postgresql-cluster.conf and the host's certificate" ;;
  esac
  if [ "$pending" = t ]; then echo "$name changes at the next restart: systemctl restart postgresql"; fi
done
echo "primary ready; give the site's role its database with db-site-setup.sh, then make the replicas with db-replica-create.sh"
