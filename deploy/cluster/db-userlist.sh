#!/usr/bin/env bash
# Prints the line of PgBouncer's userlist.txt for the site's role: its name and the SCRAM
# secret the server keeps for it, which the site hosts' PgBouncers check logins against. Run
# on the primary as the postgres user, and again whenever the password changes:
#   db-userlist.sh >userlist.txt
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
[ $# -eq 0 ] || usage

line=$(admin -At -d postgres -c "select format('\"%s\" \"%s\"', rolname, rolpassword)
                                   from pg_authid where rolname = 'novarium'")
[[ $line == '"novarium" "SCRAM-SHA-256$'* ]] ||
  die "the role novarium has no SCRAM secret; run db-site-setup.sh first"
printf '%s\n' "$line"
