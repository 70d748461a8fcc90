# The benchmark's own PostgreSQL cluster and PgBouncer, in one scratch folder ($work).
# Sourced by bench/run; expects $work, $root and $pgbin to be set.

bench_pw_file=$work/db-password
trust_role=davnopis_bench_trust

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
pg_owner() { if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi; }

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

psql_admin() {
  psql -X -q -v ON_ERROR_STOP=1 -h "$work/sock" -p "$pg_port" -U "$(pg_owner)" "$@"
}

# cluster_create: initdb, the site's role (SCRAM) and a trust role, the schema.
cluster_create() {
  mkdir -p "$work/sock"
  chmod 755 "$work"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$work"; fi
  as_pg "$pgbin/initdb" -D "$work/data" -U "$(pg_owner)" --auth-local=trust --auth-host=reject \
    -E UTF8 --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; die "initdb failed"; }
  cat >>"$work/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1,::1'
port = 5432
unix_socket_directories = '$work/sock'
max_connections = 600
password_encryption = 'scram-sha-256'
shared_buffers = 256MB
log_min_messages = warning
EOF
  cat >"$work/data/pg_hba.conf" <<EOF
local all all trust
host all $trust_role 127.0.0.1/32 trust
host all $trust_role ::1/128 trust
host all all 127.0.0.1/32 scram-sha-256
host all all ::1/128 scram-sha-256
EOF
  pg_port=5432 cluster_start
  (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24 >"$bench_pw_file")
  # The password reaches psql through its environment, never its command line.
  DAVNOPIS_BENCH_PW=$(cat "$bench_pw_file") psql_admin -d postgres <<EOF
\getenv pw DAVNOPIS_BENCH_PW
select format('create role novarium login password %L', :'pw') \gexec
create role $trust_role login;
create database zorevovazez owner novarium;
EOF
  psql_admin -d zorevovazez -f "$root/db/schema.sql"
  psql_admin -d zorevovazez -c "grant select on articles to novarium, $trust_role"
}

# cluster_start / cluster_stop use $pg_port for the port PostgreSQL listens on.
cluster_start() {
  as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/postgres.log" -w -t 60 -o "-p $pg_port" start >/dev/null ||
    { tail -20 "$work/postgres.log" >&2; die "PostgreSQL did not start"; }
}

cluster_stop() {
  [ -f "$work/data/postmaster.pid" ] && as_pg "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1
  return 0
}

# pgbouncer_start [INSTANCES]: PgBouncer on 5432 in front of PostgreSQL on $pg_port, from
# deploy/pgbouncer.ini with this run's paths; the site's role logs in with SCRAM against its
# server secret, the trust role without a password. With INSTANCES > 1, that many processes
# share the port with so_reuseport, each with its own pid file, socket folder and log and its
# share of the pool, as deploy/cluster/site-pgbouncer-setup.sh makes them for a site host.
pgbouncer_start() {
  local instances=${1:-1} dir=$work/pgbouncer i
  mkdir -p "$dir"
  psql_admin -d postgres -At -c \
    "select format('\"%s\" \"%s\"', rolname, coalesce(rolpassword, '')) from pg_authid where rolname in ('novarium', '$trust_role')" \
    >"$dir/userlist.txt"
  cat >"$dir/hba.conf" <<EOF
host all $trust_role 127.0.0.1/32 trust
host all $trust_role ::1/128 trust
host all all 127.0.0.1/32 scram-sha-256
host all all ::1/128 scram-sha-256
EOF
  local ini=$root/deploy/pgbouncer.ini
  if ! [ -f "$ini" ]; then
    ini=$dir/default.ini
    printf '[databases]\nzorevovazez = host=127.0.0.1 port=5433 dbname=zorevovazez\n[pgbouncer]\nlisten_addr = 127.0.0.1,::1\npool_mode = session\nmax_client_conn = 2000\ndefault_pool_size = 40\n' >"$ini"
  fi
  for i in $(seq "$instances"); do
    local name=pgbouncer extra= sock=$dir
    if [ "$instances" -gt 1 ]; then
      name=pgbouncer-$i sock=$dir/run-$i
      mkdir -p "$sock"
      extra=";so_reuseport=1;default_pool_size=$(( (40 + instances - 1) / instances ))"
      extra+=";reserve_pool_size=$(( (10 + instances - 1) / instances ))"
      extra+=";max_db_connections=$(( (50 + instances - 1) / instances ))"
    fi
    # Our paths replace the recipe's; the rest of the recipe stands (listen_addr too: the site
    # dials "localhost", which may be ::1 first).
    awk -v database="zorevovazez = host=127.0.0.1 port=$pg_port dbname=zorevovazez" \
      -v set="listen_port=5432;unix_socket_dir=$sock;logfile=$dir/$name.log;pidfile=$dir/$name.pid;$(
      )auth_type=hba;auth_hba_file=$dir/hba.conf;auth_file=$dir/userlist.txt;max_client_conn=4000$extra" \
      -f "$root/deploy/cluster/pgbouncer-ini.awk" "$ini" >"$dir/$name.ini"
  done
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir"; fi
  for i in $(seq "$instances"); do
    local name=pgbouncer
    [ "$instances" -gt 1 ] && name=pgbouncer-$i
    as_pg pgbouncer -d "$dir/$name.ini" >"$dir/start.log" 2>&1 ||
      { cat "$dir/start.log" "$dir/$name.log" >&2 2>/dev/null; die "PgBouncer did not start"; }
  done
  for i in $(seq 50); do port_taken 5432 && return 0; sleep 0.1; done
  die "PgBouncer is not listening on 5432"
}

# pgbouncer_stop: every PgBouncer that pgbouncer_start started.
pgbouncer_stop() {
  local pidfile i
  for pidfile in "$work"/pgbouncer/*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    for i in $(seq 50); do [ -f "$pidfile" ] || break; sleep 0.1; done
  done
}
