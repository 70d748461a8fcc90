#!/usr/bin/env bash
# Writes the configuration of several PgBouncer processes sharing localhost:5432 on a site
# host (so_reuseport: the kernel spreads new connections over them, so the SCRAM checks of
# the pages' logins use several cores). Each is the single-host pgbouncer.ini with this host's
# database server over verified TLS, its own pid file, socket folder and log, its share of the
# pool, and time-outs that give up on a database that cannot be reached within seconds. As root:
#   site-pgbouncer-setup.sh DB_HOST INSTANCES
# DB_HOST is this site host's database server (a replica, or the primary), as its certificate
# names it; the cluster's authority is ca.crt beside pgbouncer.ini. Then:
#   systemctl mask --now pgbouncer
#   systemctl enable --now pgbouncer@{1..INSTANCES}
# Folders, for a test or another layout: DAVNOPIS_PGBOUNCER_CONF (/etc/pgbouncer, holding
# pgbouncer.ini and userlist.txt), DAVNOPIS_PGBOUNCER_RUN (/var/run/postgresql) and
# DAVNOPIS_PGBOUNCER_LOG (/var/log/postgresql).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 2 ] || usage
db_host=$1 instances=$2
[[ $db_host =~ ^[A-Za-z0-9.:-]+$ ]] || die "DB_HOST must be a host name or an address"
[[ $instances =~ ^[1-9][0-9]?$ ]] || die "INSTANCES must be a number from 1 to 99"
conf=${DAVNOPIS_PGBOUNCER_CONF:-/etc/pgbouncer}
run=${DAVNOPIS_PGBOUNCER_RUN:-/var/run/postgresql}
log=${DAVNOPIS_PGBOUNCER_LOG:-/var/log/postgresql}
[ -f "$conf/pgbouncer.ini" ] || die "no $conf/pgbouncer.ini (deploy/pgbouncer.ini goes there)"
[ -f "$conf/ca.crt" ] || die "no $conf/ca.crt (the cluster's authority, made by tls-ca.sh)"

# The single host's budget (40 pooled, 10 reserve, 50 at most) shared out, rounded up.
share() { echo $(( ($1 + instances - 1) / instances )); }
for i in $(seq "$instances"); do
  # PgBouncer 1.18 starts a repeated [pgbouncer] section from its defaults, so each file is a
  # whole copy of the single-host one with these values put in.
  # Failing fast: a database that does not answer a new connection within 2 s, a link that
  # leaves sent data unacknowledged for 2 s (keep-alive finds a silent one within 8 s), a
  # query running 5 s, or a page that waits 2 s for a backend: each fails the page with a 500
  # within 3 s, well inside the balancer's 5 s per host and 10 s in all, so that the balancer
  # asks another host in good time.
  {
    echo "; PgBouncer $i of $instances on this site host, written by site-pgbouncer-setup.sh from"
    echo "; pgbouncer.ini: every process binds the same port (so_reuseport) and has its own pid"
    echo "; file, socket folder and log, and its share of the pool."
    awk -v database="zorevovazez = host=$db_host port=5432 dbname=zorevovazez" \
      -v set="so_reuseport=1;unix_socket_dir=$run/pgbouncer-$i;pidfile=$run/pgbouncer-$i/pgbouncer.pid;$(
      )logfile=$log/pgbouncer-$i.log;default_pool_size=$(share 40);reserve_pool_size=$(share 10);$(
      )max_db_connections=$(share 50);query_wait_timeout=2;server_login_retry=1;$(
      )server_tls_sslmode=verify-full;server_tls_ca_file=$conf/ca.crt;server_tls_protocols=tlsv1.3;$(
      )server_connect_timeout=2;query_timeout=5;tcp_user_timeout=2000;$(
      )tcp_keepalive=1;tcp_keepidle=5;tcp_keepintvl=1;tcp_keepcnt=3" \
      -f "$here/pgbouncer-ini.awk" "$conf/pgbouncer.ini"
  } >"$conf/pgbouncer-$i.ini"
  grep -q "^zorevovazez = host=$db_host " "$conf/pgbouncer-$i.ini" ||
    die "$conf/pgbouncer.ini has no zorevovazez line under [databases]"
done
echo "wrote $conf/pgbouncer-{1..$instances}.ini for $db_host"
