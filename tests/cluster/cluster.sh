# shellcheck shell=bash
# The recipe of deploy/cluster built on hosts of hosts.sh: database hosts (a primary and its
# replicas), site hosts (the site, several PgBouncers, the health check, nginx) and a balancer,
# every daemon run on its own host from the recipe's files with only folders and process
# counts changed, and every operator's step run as the README gives it, from the recipe's
# scripts installed where the hosts have them. Sourced after hosts.sh, with:
#   cluster_dir    a scratch folder
#   recipe         deploy/cluster;  single  deploy (the single-host files)
#   source_dir     the repository (templates, schema); web  the site binary
#   pgbin          PostgreSQL's programs
# The checkout may be out of the postgres user's reach (a clone in a private home folder), so
# nothing that runs as postgres reads from it or starts in it.
# Every function returns non-zero on failure with the reason on standard error.

# Where the README installs the scripts on every host, and the hosts' secrets (root's, mode 0700).
lib=${cluster_dir:?set cluster_dir before sourcing cluster.sh}/usr/local/lib/davnopis/cluster
secrets=$cluster_dir/etc-davnopis

# on_pg HOST COMMAND...: COMMAND on HOST as the postgres user, from a folder it may enter.
on_pg() {
  local host=$1
  shift
  (cd / && on "$host" runuser -u postgres -- "$@")
}
addr_of() {
  case $1 in
    lb) echo 192.0.2.2 ;; db1) echo 192.0.2.9 ;; db2) echo 192.0.2.10 ;; db3) echo 192.0.2.11 ;;
    s1) echo 192.0.2.17 ;; s2) echo 192.0.2.18 ;; s3) echo 192.0.2.19 ;; rd) echo 192.0.2.100 ;;
    *) echo "no address for host $1" >&2; return 1 ;;
  esac
}
octet_of() { local a; a=$(addr_of "$1") && echo "${a##*.}"; }

# cluster_prepare: the recipe installed as the README does, the cluster's certificate
# authority with a certificate per database host (tls-ca.sh), and the passwords in root's
# private folder.
cluster_prepare() {
  chmod 755 "$cluster_dir"
  install -d -m 755 "$(dirname "$lib")"
  cp -r "$recipe" "$(dirname "$lib")/" && chmod -R u=rwX,go=rX "$(dirname "$lib")" || return 1
  install -d -m 755 "$cluster_dir/share"
  install -m 644 "$single/pgbouncer.ini" "$source_dir/db/schema.sql" "$cluster_dir/share/"
  install -d -m 700 "$secrets"
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$secrets/replication-password")
  (umask 077; printf '%s\n' "site'pw\\$(head -c 12 /dev/urandom | base64 | tr -d '/+=')" >"$secrets/db-password")
  "$lib/tls-ca.sh" "$secrets/ca" init >/dev/null || return 1
  local h
  for h in db1 db2 db3; do
    "$lib/tls-ca.sh" "$secrets/ca" server "$h" "$(addr_of "$h")" >/dev/null || return 1
  done
}

# db_admin HOST ARGS...: psql as the superuser on HOST's own socket.
db_admin() {
  local host=$1
  shift
  psql -X -q -v ON_ERROR_STOP=1 -h "$cluster_dir/$host/sock" -p 5432 -U postgres "$@"
}

db_start() {
  local d=$cluster_dir/$1
  # The data folder may come from another host: the socket folder is always this host's.
  on_pg "$1" "$pgbin/pg_ctl" -D "$d/data" -l "$d/postgres.log" -w -t 60 -o "-k $d/sock" start >/dev/null ||
    { tail -n 20 "$d/postgres.log" >&2; return 1; }
}
db_stop() {
  local d=$cluster_dir/$1
  [ -f "$d/data/postmaster.pid" ] || return 0
  on_pg "$1" "$pgbin/pg_ctl" -D "$d/data" -m "${2:-fast}" -w -t 60 stop >/dev/null
}

# db_host_make HOST: the host's folders, its certificate where postgresql-cluster.conf looks
# for it, and that file with this host's folder in place of /etc/postgresql/15/main.
db_host_make() {
  local host=$1 d=$cluster_dir/$1
  mkdir -p "$d/sock" "$d/tls"
  install -m 644 "$secrets/ca/$host.crt" "$d/tls/server.crt"
  install -m 600 "$secrets/ca/$host.key" "$d/tls/server.key"
  install -m 644 "$secrets/ca/ca.crt" "$d/tls/ca.crt"
  sed "s|/etc/postgresql/15/main/|$d/|g" "$lib/postgresql-cluster.conf" >"$d/cluster.conf"
  chown -R postgres: "$d"
}

# db_primary_make HOST DAYS PER_DAY: the primary made by the README's steps, with demo articles.
db_primary_make() {
  local host=$1 d=$cluster_dir/$1
  db_host_make "$host"
  on_pg "$host" "$pgbin/initdb" -D "$d/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$d/initdb.log" 2>&1 || { tail -n 5 "$d/initdb.log" >&2; return 1; }
  # Relative to the data folder, so that a replica's copy of this file names its own host's.
  printf "include '../cluster.conf'\ntimezone = 'UTC'\nlog_min_messages = warning\n" >>"$d/data/postgresql.conf"
  db_start "$host" || return 1
  on_pg "$host" env PGHOST="$d/sock" "$lib/db-primary-setup.sh" - <"$secrets/replication-password" \
    >"$d/setup.log" 2>&1 || { cat "$d/setup.log" >&2; return 1; }
  on_pg "$host" env PGHOST="$d/sock" "$lib/db-site-setup.sh" - "$cluster_dir/share/schema.sql" \
    <"$secrets/db-password" >>"$d/setup.log" 2>&1 || { cat "$d/setup.log" >&2; return 1; }
  db_admin "$host" -d zorevovazez -v days="$2" -v per_day="$3" -f "$source_dir/db/demo.sql" \
    >/dev/null || return 1
}

# db_replica_make HOST PRIMARY_HOST: a hot standby of PRIMARY_HOST made by the README's steps.
db_replica_make() {
  local host=$1 d=$cluster_dir/$1
  db_host_make "$host"
  on_pg "$host" env PGPASSFILE="$d/pgpass" DAVNOPIS_TLS_CA="$d/tls/ca.crt" \
    "$lib/db-replica-create.sh" "$(addr_of "$2")" "$host" "$d/data" - <"$secrets/replication-password" \
    >"$d/create.log" 2>&1 || { cat "$d/create.log" >&2; return 1; }
  db_start "$host" || return 1
  on_pg "$host" env PGHOST="$d/sock" "$lib/db-hba.sh" >>"$d/create.log" 2>&1 ||
    { cat "$d/create.log" >&2; return 1; }
}

# db_streaming PRIMARY_HOST REPLICAS...: waits up to 30 s until exactly these replicas stream
# from it, each under its own name.
db_streaming() {
  local host=$1 i got want
  shift
  want=$(printf '%s\n' "$@" | sort | paste -sd,)
  for i in $(seq 300); do
    got=$(db_admin "$host" -At -d postgres -c "select string_agg(application_name, ',' order by application_name)
                                               from pg_stat_replication where state = 'streaming'") || got=
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  echo "$host has the streaming replicas '$got', want '$want'" >&2
  return 1
}

# site_make HOST DB_HOST BOUNCERS: the site host's folders, its PgBouncers' files from the
# recipe, its nginx from nginx-site.conf and the site's working folder.
site_make() {
  local host=$1 d=$cluster_dir/$1 pgb=$cluster_dir/$1/pgbouncer i
  mkdir -p "$pgb/run" "$d/site/web" "$d/nginx/tmp" "$d/nginx/health"
  # The single-host file with this host's folders; the instance files override the rest.
  sed -e "s|^unix_socket_dir = .*|unix_socket_dir = $pgb/run|" \
      -e "s|^logfile = .*|logfile = $pgb/pgbouncer.log|" \
      -e "s|^pidfile = .*|pidfile = $pgb/pgbouncer.pid|" \
      -e "s|^auth_file = .*|auth_file = $pgb/userlist.txt|" \
      "$cluster_dir/share/pgbouncer.ini" >"$pgb/pgbouncer.ini"
  (umask 077; on_pg db1 env PGHOST="$cluster_dir/db1/sock" "$lib/db-userlist.sh" >"$pgb/userlist.txt") ||
    return 1
  install -m 644 "$secrets/ca/ca.crt" "$pgb/ca.crt"
  DAVNOPIS_PGBOUNCER_CONF=$pgb DAVNOPIS_PGBOUNCER_RUN=$pgb/run DAVNOPIS_PGBOUNCER_LOG=$pgb \
    "$lib/site-pgbouncer-setup.sh" "$(addr_of "$2")" "$3" >/dev/null || return 1
  for i in $(seq "$3"); do mkdir -p "$pgb/run/pgbouncer-$i"; done
  if grep -n -E '^[^;]*(/var/|/etc/)' "$pgb"/*.ini >&2; then
    echo "pgbouncer: the lines above were not moved into the test folder" >&2
    return 1
  fi
  chown -R postgres: "$pgb"
  echo "$3" >"$d/bouncers"
  cp -r "$source_dir/web/tpl" "$d/site/web/tpl"
  if [ -d "$source_dir/web/data" ]; then cp -r "$source_dir/web/data" "$d/site/web/data"; fi
  chown www-data "$d/nginx/tmp"
  recipe_nginx "$lib/nginx-site.conf" "$d/nginx" || return 1
}

# recipe_nginx SOURCE DIR: DIR/nginx.conf, the recipe's file with its pid, logs, cache,
# temporary files, health marker and certificate in DIR and two workers; addresses and
# everything else unchanged.
recipe_nginx() {
  local source=$1 dir=$2
  mkdir -p "$dir/cache"
  chown www-data "$dir/cache"
  sed -e "s|^worker_processes .*|worker_processes 2;|" \
      -e "s|^pid .*|pid $dir/nginx.pid;|" \
      -e "s|/var/log/nginx|$dir|" \
      -e "s|/var/cache/nginx/davnopis|$dir/cache|" \
      -e "s|/var/www/acme|$dir/acme|" \
      -e "s|/run/davnopis-health/|$dir/health/|" \
      -e "s|/etc/ssl/davnopis|$dir|" \
      -e '/^ *listen \[::\]:/d' \
      -e "s|^http {|http {\n    client_body_temp_path $dir/tmp/body;\n    proxy_temp_path $dir/tmp/proxy;|" \
      "$source" >"$dir/nginx.conf"
  if grep -n -E '^[^#]*(/var/|/etc/ssl|/run/)' "$dir/nginx.conf" >&2; then
    echo "nginx.conf: the lines above were not moved into the test folder" >&2
    return 1
  fi
}

# site_start HOST / site_stop HOST: the site process; stop sends SIGTERM and waits for it.
site_start() {
  local d=$cluster_dir/$1
  # Started from a subshell that ends at once, so no shell of ours reports the site's death.
  (
    cd "$d/site" || exit 1
    on "$1" env -u DAVNOPIS_DB_PASSWORD \
      DAVNOPIS_DB_PASSWORD_FILE="$secrets/db-password" TZ=UTC "$web" >>"$d/site.log" 2>&1 </dev/null &
    echo $! >"$d/site.pid"
  )
}
site_stop() { pid_stop "$cluster_dir/$1/site.pid"; }

# pid_stop PIDFILE: SIGTERM to the process, and SIGKILL if it is still there after 20 s.
pid_stop() {
  local pidfile=$1 pid i
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
  for i in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

# health_start HOST [WRAPPER...]: the host's health check, as davnopis-health.service runs it
# (WRAPPER, such as faketime, goes before it); health_stop HOST ends it.
health_start() {
  local host=$1 d=$cluster_dir/$1
  shift
  (
    cd / || exit 1
    on "$host" env DAVNOPIS_DB_PASSWORD_FILE="$secrets/db-password" \
      DAVNOPIS_HEALTH_MARKER="$d/nginx/health/out" "$@" "$lib/site-health.sh" >>"$d/health.log" 2>&1 </dev/null &
    echo $! >"$d/health.pid"
  )
}
health_stop() { pid_stop "$cluster_dir/$1/health.pid"; }
# health_out HOST: the reason the host is out of the balancer, if it is.
health_out() { cat "$cluster_dir/$1/nginx/health/out" 2>/dev/null; }

# site_serves HOST: the host's own site answers its front page with 200.
site_serves() {
  [ "$(on "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8080/)" = 200 ]
}
# site_serves_steadily HOST: ten pages in a row, so that every PgBouncer of the host has served.
site_serves_steadily() {
  local i
  for i in $(seq 10); do site_serves "$1" || return 1; done
}

# site_host_start HOST: PgBouncers (each checked as pgbouncer@.service checks it), the site, the
# health check and nginx, and waits until the page is served.
site_host_start() {
  local host=$1 d=$cluster_dir/$1 i ini pidfile
  for i in $(seq "$(cat "$d/bouncers")"); do
    ini=$d/pgbouncer/pgbouncer-$i.ini
    pidfile=$d/pgbouncer/run/pgbouncer-$i/pgbouncer.pid
    rm -f "$pidfile"
    on_pg "$host" pgbouncer -d -q "$ini" || { tail -n 5 "$d/pgbouncer/pgbouncer-$i.log" >&2; return 1; }
    # The process that -d leaves behind writes its pid a moment after the command returns.
    for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.05; done
    on "$host" "$lib/pgbouncer-listening.sh" "$ini" "$(cat "$pidfile")" || return 1
  done
  site_start "$host"
  health_start "$host"
  on "$host" nginx -q -e "$d/nginx/error.log" -c "$d/nginx/nginx.conf" || return 1
  for i in $(seq 300); do site_serves_steadily "$host" && [ -z "$(health_out "$host")" ] && return 0; sleep 0.1; done
  echo "site host $host does not serve; its site said:" >&2
  tail -n 20 "$d/site.log" "$d/health.log" >&2
  return 1
}

# balancer_make HOST: nginx from nginx-balancer.conf (its three site hosts are s1, s2 and s3)
# with a throwaway certificate.
balancer_make() {
  local host=$1 d=$cluster_dir/$1
  mkdir -p "$d/tmp"
  chown www-data "$d/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=news.example.org" \
    -addext "subjectAltName=DNS:news.example.org" -keyout "$d/privkey.pem" \
    -out "$d/fullchain.pem" >/dev/null 2>&1 || { echo "openssl could not make a certificate" >&2; return 1; }
  recipe_nginx "$lib/nginx-balancer.conf" "$d"
}
balancer_start() {
  on "$1" nginx -q -e "$cluster_dir/$1/error.log" -c "$cluster_dir/$1/nginx.conf"
}

# link_cut HOST PEER / link_heal HOST: HOST's link to PEER silently drops every packet
# (nftables on HOST), as a failed switch port or a firewall would; link_heal takes every such
# rule away.
link_cut() {
  on "$1" nft -f - <<EOF
table inet davnopis_cut {
  chain input { type filter hook input priority 0; ip saddr $(addr_of "$2") drop; }
  chain output { type filter hook output priority 0; ip daddr $(addr_of "$2") drop; }
}
EOF
}
link_heal() { on "$1" nft delete table inet davnopis_cut; }
