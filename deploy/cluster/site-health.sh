#!/usr/bin/env bash
# Takes this site host out of the balancer while what it serves would be wrong: its database
# server (a replica) is behind the primary by more than a bound, or this host's clock and the
# database server's disagree (the front page's day and every article's age come from this
# host's clock). Once a second it asks the database through the host's own PgBouncer, as the
# site does; after two bad checks in a row it puts MARKER in place, with the reason, and
# nginx-site.conf answers 503 to every page while MARKER exists, so the balancer asks another
# host; one good check removes it. A host whose database cannot be asked at all is out too.
# davnopis-health.service runs it:
#   site-health.sh
# Settings (environment): DAVNOPIS_HEALTH_MARKER (/run/davnopis-health/out), the bounds
# DAVNOPIS_HEALTH_MAX_LAG_SECONDS (10: a commit received but not replayed for that long),
# DAVNOPIS_HEALTH_MAX_LAG_BYTES (16777216: WAL received but not replayed),
# DAVNOPIS_HEALTH_MAX_SKEW_SECONDS (2), DAVNOPIS_HEALTH_INTERVAL (1), and the site's password
# as the site takes it (DAVNOPIS_DB_PASSWORD_FILE).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
[ $# -eq 0 ] || usage

marker=${DAVNOPIS_HEALTH_MARKER:-/run/davnopis-health/out}
max_lag_s=${DAVNOPIS_HEALTH_MAX_LAG_SECONDS:-10}
max_lag_bytes=${DAVNOPIS_HEALTH_MAX_LAG_BYTES:-16777216}
max_skew_s=${DAVNOPIS_HEALTH_MAX_SKEW_SECONDS:-2}
interval=${DAVNOPIS_HEALTH_INTERVAL:-1}
for n in "$max_lag_s" "$max_lag_bytes" "$max_skew_s" "$interval"; do
  [[ $n =~ ^[0-9]+([.][0-9]+)?$ ]] || die "the bounds and the interval must be numbers"
done
[ -n "${DAVNOPIS_DB_PASSWORD_FILE:-}" ] || die "DAVNOPIS_DB_PASSWORD_FILE is unset"
password=$(read_password "$DAVNOPIS_DB_PASSWORD_FILE") ||
  die "cannot read a password from $DAVNOPIS_DB_PASSWORD_FILE"

# psql takes the password from a file of its own, never from its command line.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(umask 077; printf 'localhost:5432:zorevovazez:novarium:%s\n' "$(pgpass_field "$password")" >"$work/pgpass")
unset password

# check: prints nothing when the host may serve, else why not.
check() {
  local t0 t1 row now in_recovery bytes age
  t0=$EPOCHREALTIME
  row=$(PGPASSFILE=$work/pgpass PGCONNECT_TIMEOUT=3 timeout 5 psql -X -q -At -F ' ' --no-password \
    "host=localhost port=5432 dbname=zorevovazez user=novarium application_name=site-health" -c "
    select extract(epoch from clock_timestamp()), pg_is_in_recovery(),
           coalesce(pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn()), 0)::bigint,
           coalesce(extract(epoch from clock_timestamp() - pg_last_xact_replay_timestamp()), 0)" 2>&1) ||
    { echo "the database does not answer: ${row//$'\n'/ }"; return; }
  t1=$EPOCHREALTIME
  read -r now in_recovery bytes age <<<"$row"
  # The server's clock against the middle of the round trip, less half of it as the margin.
  awk -v now="$now" -v t0="$t0" -v t1="$t1" -v rec="$in_recovery" -v bytes="$bytes" -v age="$age" \
    -v max_skew="$max_skew_s" -v max_bytes="$max_lag_bytes" -v max_age="$max_lag_s" 'BEGIN {
      skew = now - (t0 + t1) / 2; if (skew < 0) skew = -skew
      if (skew - (t1 - t0) / 2 > max_skew)
        printf "the clock differs from the database server'\''s by %.1f s\n", skew
      else if (rec == "t" && bytes > max_bytes)
        printf "the replica has %d bytes of WAL not replayed\n", bytes
      else if (rec == "t" && bytes > 0 && age > max_age)
        printf "the replica replays nothing: its last replayed commit is %.0f s old\n", age
    }'
}

mkdir -p "$(dirname "$marker")"
rm -f "$marker"
echo "serving; out of the balancer when the replica is ${max_lag_s} s or ${max_lag_bytes} bytes behind, or the clock ${max_skew_s} s off"
bad=0
while :; do
  why=$(check)
  if [ -z "$why" ]; then
    if [ -e "$marker" ]; then rm -f "$marker"; echo "serving again"; fi
    bad=0
  else
    bad=$((bad + 1))
    if [ "$bad" -ge 2 ] && [ "$(cat "$marker" 2>/dev/null)" != "$why" ]; then
      [ -e "$marker" ] || echo "out of the balancer: $why"
      (umask 022; printf '%s\n' "$why" >"$marker.new" && mv "$marker.new" "$marker")
    fi
  fi
  sleep "$interval"
done
