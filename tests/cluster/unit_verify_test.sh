#!/usr/bin/env bash
# The site hosts' PgBouncer unit template loads without a warning, for a numbered instance, and
# starts the instance file that site-pgbouncer-setup.sh writes.
#   unit_verify_test.sh RECIPE_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../deploy/common.sh"
recipe=${1:-$here/../../deploy/cluster}
need systemd-analyze

dir=$(mktemp -d /tmp/davnopis-unit.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$recipe/pgbouncer@.service" "$dir/"
# verify reports unknown keys and bad values on its output but still exits 0.
out=$(cd "$dir" && systemd-analyze verify "$dir/pgbouncer@2.service" 2>&1) ||
  fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
grep -q '^ExecStart=/usr/sbin/pgbouncer /etc/pgbouncer/pgbouncer-%i.ini$' "$recipe/pgbouncer@.service" ||
  fail "pgbouncer@.service does not start the instance file of site-pgbouncer-setup.sh"
grep -q 'conf/pgbouncer-$i.ini' "$recipe/site-pgbouncer-setup.sh" ||
  fail "site-pgbouncer-setup.sh no longer writes pgbouncer-N.ini"
echo "pgbouncer@.service verifies"
