#!/usr/bin/env bash
# Fences a primary that a promotion has replaced, so that it never comes back as a writable
# primary: its next start is as a standby with no primary to follow and no hot standby, which
# takes no writes and lets nobody log in. Run on the old primary as the postgres user, with its
# server stopped, before anything else once it can be reached:
#   db-fence.sh DATA_DIR
# Afterwards, rebuild it as a replica of the new primary with db-replica-create.sh (which needs
# the data folder emptied).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 1 ] || usage
data=$1
[ -f "$data/PG_VERSION" ] || die "$data is not a PostgreSQL data folder"
if [ -f "$data/postmaster.pid" ] && kill -0 "$(head -n 1 "$data/postmaster.pid")" 2>/dev/null; then
  die "its server still runs; stop it first (systemctl stop postgresql)"
fi

# postgresql.auto.conf is read last, so these win over every other file.
touch "$data/standby.signal"
cat >>"$data/postgresql.auto.conf" <<'CONF'
# Fenced by db-fence.sh: a promotion replaced this primary. Rebuild it with db-replica-create.sh.
primary_conninfo = ''
restore_command = ''
hot_standby = off
CONF
echo "fenced $data: it starts as a standby that lets nobody in; rebuild it with db-replica-create.sh"
