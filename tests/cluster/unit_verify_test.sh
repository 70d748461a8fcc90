#!/usr/bin/env bash
# The site hosts' units load without a warning and keep their sandboxes; the two PgBouncer
# layouts exclude each other; and an instance that cannot bind its TCP address fails its
# start (pgbouncer-listening.sh, its ExecStartPost) instead of serving on its Unix socket only.
#   unit_verify_test.sh RECIPE_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../deploy/common.sh"
recipe=$(cd "${1:-$here/../../deploy/cluster}" && pwd)
need systemd-analyze pgbouncer ss python3

dir=$(mktemp -d /tmp/davnopis-unit.XXXXXX)
blocker=
cleanup() {
  [ -z "$blocker" ] || kill "$blocker" 2>/dev/null || true
  [ -s "$dir/pgbouncer.pid" ] && kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# verify insists that the programs exist: the recipe's scripts are where the README installs them.
for unit in pgbouncer@.service davnopis-health.service; do
  sed "s|/usr/local/lib/davnopis/cluster/|$recipe/|g" "$recipe/$unit" >"$dir/$unit"
done
# verify reports unknown keys and bad values on its output but still exits 0.
out=$(cd "$dir" && systemd-analyze verify "$dir/pgbouncer@2.service" "$dir/davnopis-health.service" 2>&1) ||
  fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
# 0 is a fully locked-down service, 100 an unprotected one: as tight as davnopis.service.
for unit in pgbouncer@.service davnopis-health.service; do
  security=$(systemd-analyze security --offline=yes --threshold=15 "$dir/$unit" 2>&1) ||
    fail "$unit: the sandbox has weakened: $(tail -1 <<<"$security")"
done
grep -q '^ExecStart=/usr/sbin/pgbouncer /etc/pgbouncer/pgbouncer-%i.ini$' "$recipe/pgbouncer@.service" ||
  fail "pgbouncer@.service does not start the instance file of site-pgbouncer-setup.sh"

# A unit that wants the single-host PgBouncer starts it on every boot and restart, disabled or
# not; the instances then lose the port to it.
for unit in "$recipe/../davnopis.service" "$recipe/davnopis-health.service"; do
  if grep -E '^(Wants|Requires|BindsTo|Requisite|Upholds)=.*\bpgbouncer\.service' "$unit"; then
    fail "$(basename "$unit") pulls in the single-host pgbouncer.service"
  fi
done
grep -q '^Conflicts=pgbouncer.service$' "$recipe/pgbouncer@.service" ||
  fail "pgbouncer@.service does not stop the single-host pgbouncer.service"

# An instance file from the recipe's script, on a free port; another process holds the port
# without so_reuseport, as the single-host PgBouncer would.
port=$(free_port 16432)
mkdir -p "$dir/conf" "$dir/run/pgbouncer-1"
sed -e "s|^listen_port = .*|listen_port = $port|" -e "s|^listen_addr = .*|listen_addr = 127.0.0.1|" \
  "$recipe/../pgbouncer.ini" >"$dir/conf/pgbouncer.ini"
echo '"novarium" ""' >"$dir/conf/userlist.txt"
touch "$dir/conf/ca.crt"
DAVNOPIS_PGBOUNCER_CONF=$dir/conf DAVNOPIS_PGBOUNCER_RUN=$dir/run DAVNOPIS_PGBOUNCER_LOG=$dir \
  "$recipe/site-pgbouncer-setup.sh" 127.0.0.1 1 >/dev/null
sed -i "s|^auth_file = .*|auth_file = $dir/conf/userlist.txt|" "$dir/conf/pgbouncer-1.ini"
chmod -R a+rwX "$dir"
ini=$dir/conf/pgbouncer-1.ini
pidfile=$dir/run/pgbouncer-1/pgbouncer.pid
# start_instance: PgBouncer from the instance file, in the background; its pid once it is up.
start_instance() {
  rm -f "$pidfile"
  (cd / && as_pg pgbouncer -d -q "$ini") || fail "PgBouncer did not start: $(tail -n 3 "$dir/pgbouncer-1.log")"
  for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  cat "$pidfile"
}
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(60)' "$port" &
blocker=$!
for _ in $(seq 50); do port_taken "$port" && break; sleep 0.1; done
pid=$(start_instance)
if out=$("$recipe/pgbouncer-listening.sh" "$ini" "$pid" 2>&1); then
  fail "pgbouncer-listening.sh passes an instance that could not bind 127.0.0.1:$port"
fi
grep -q "does not listen on port $port of 127.0.0.1" <<<"$out" || fail "pgbouncer-listening.sh: $out"
kill "$pid"
kill "$blocker"
wait "$blocker" 2>/dev/null || true
blocker=
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
pid=$(start_instance)
"$recipe/pgbouncer-listening.sh" "$ini" "$pid" || fail "pgbouncer-listening.sh fails an instance that listens"
cp "$pidfile" "$dir/pgbouncer.pid"
echo "pgbouncer@.service and davnopis-health.service verify; $(tail -1 <<<"$security" | sed 's/^→ //')"
