#!/usr/bin/env bash
# Promotes this replica to primary, by hand, when the primary is lost for good: it stops
# replaying, leaves recovery and takes writes. Run on the replica as the postgres user:
#   db-promote.sh
# Afterwards point the scraper at this host, let the other replicas follow it
# (db-replica-follow.sh), and never start the old primary again as it is: rebuild it as a
# replica with db-replica-create.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
[ $# -eq 0 ] || usage

[ "$(admin -At -d postgres -c 'select pg_is_in_recovery()')" = t ] ||
  die "this server is not a replica; nothing to promote"
[ "$(admin -At -d postgres -c 'select pg_promote(wait => true, wait_seconds => 60)')" = t ] ||
  die "the server did not finish promotion within 60 s; see its log"
echo "promoted: this server is the primary now (timeline $(admin -At -d postgres -c \
  'select timeline_id from pg_control_checkpoint()'))"
