#!/usr/bin/env bash
# Puts the lines of pg_hba-cluster.conf first in this database host's pg_hba.conf (the primary
# and every replica: Debian keeps the file outside the data folder, so a base backup does not
# bring it), reloads the server and checks that it took every line. Run as the postgres user:
#   db-hba.sh [HBA_LINES]
# HBA_LINES defaults to pg_hba-cluster.conf beside this script. Safe to run again: the block it
# added before is replaced.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -le 1 ] || usage
hba_lines=${1:-$here/pg_hba-cluster.conf}
[ -f "$hba_lines" ] || die "no file $hba_lines"

# Our lines go first, so that no broader line of the file decides for these clients.
hba=$(admin -At -d postgres -c 'show hba_file')
begin='# davnopis cluster: replication and site hosts'
end='# davnopis cluster: end'
{
  echo "$begin"
  grep -v '^#' "$hba_lines" | grep -v '^[[:space:]]*$'
  echo "$end"
  awk -v b="$begin" -v e="$end" '$0 == b { skip = 1; next } skip && $0 == e { skip = 0; next } !skip' "$hba"
} >"$hba.new"
chmod --reference="$hba" "$hba.new"
mv "$hba.new" "$hba"
admin -d postgres -c 'select pg_reload_conf()' >/dev/null
# The reload is asynchronous; pg_hba_file_rules reads the file as the server would.
errors=$(admin -At -d postgres -c 'select count(*) from pg_hba_file_rules where error is not null')
[ "$errors" = 0 ] || die "$hba has errors; see select * from pg_hba_file_rules"
echo "$hba starts with the cluster's lines"
