# shellcheck shell=bash
# The recipe of deploy/cluster built on hosts of hosts.sh: database hosts (a primary and its
# replicas), site hosts (the site, several PgBouncers, nginx) and a balancer, every daemon run
# on its own host from the recipe's files with only folders, ports and process counts changed.
# Sourced after hosts.sh, with:
#   cluster_dir    a scratch folder the postgres user can enter
#   recipe         deploy/cluster;  single  deploy (the single-host files)
#   source_dir     the repository (templates, schema); web  the site binary
#   pgbin          PostgreSQL's programs
# Every function returns non-zero on failure with the reason on standard error.

cluster_site_password=
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
addr_of() {
  case $1 in
    lb) echo 192.0.2.2 ;; db1) echo 192.0.2.9 ;; db2) echo 192.0.2.10 ;; db3) echo 192.0.2.11 ;;
    s1) echo 192.0.2.17 ;; s2) echo 192.0.2.18 ;; s3) echo 192.0.2.19 ;; rd) echo 192.0.2.100 ;;
    *) echo "no address for host $1" >&2; return 1 ;;
  esac
}
octet_of() { local a; a=$(addr_of "$1") && echo "${a##*.}"; }

# cluster_prepare: the scratch layout; the recipe is copied so the postgres user can read it.
cluster_prepare() {
  chmod 755 "$cluster_dir"
  mkdir -p "$cluster_dir/recipe"
  cp -r "$recipe/." "$cluster_dir/recipe/"
  cp "$single/pgbouncer.ini" "$cluster_dir/recipe/single-pgbouncer.ini"
  chmod -R a+rX "$cluster_dir/recipe"
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$cluster_dir/replication-password")
  cluster_site_password="site'pw\\$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
  (umask 077; printf '%s\n' "$cluster_site_password" >"$cluster_dir/site-password")
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$cluster_dir/replication-password"; fi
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
  on "$1" runuser -u postgres -- "$pgbin/pg_ctl" -D "$d/data" -l "$d/postgres.log" -w -t 60 \
    -o "-k $d/sock" start >/dev/null || { tail -n 20 "$d/postgres.log" >&2; return 1; }
}
db_stop() {
  local d=$cluster_dir/$1
  [ -f "$d/data/postmaster.pid" ] || return 0
  on "$1" runuser -u postgres -- "$pgbin/pg_ctl" -D "$d/data" -m "${2:-fast}" -w -t 60 stop >/dev/null
}

# db_primary_make HOST DAYS PER_DAY: the primary with the site's role, schema and demo articles,
# prepared for replicas by the recipe's script.
db_primary_make() {
  local host=$1 d=$cluster_dir/$1
  mkdir -p "$d/sock"
  chown postgres: "$d" "$d/sock"
  as_pg "$pgbin/initdb" -D "$d/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$d/initdb.log" 2>&1 || { tail -n 5 "$d/initdb.log" >&2; return 1; }
  printf "include '%s'\ntimezone = 'UTC'\nlog_min_messages = warning\n" \
    "$cluster_dir/recipe/postgresql-cluster.conf" >>"$d/data/postgresql.conf"
  db_start "$host" || return 1
  DAVNOPIS_NEW_PW=$cluster_site_password db_admin "$host" -d postgres <<'SQL' || return 1
\getenv pw DAVNOPIS_NEW_PW
select format('create role novarium login password %L', :'pw') \gexec
create database zorevovazez owner novarium;
SQL
  db_admin "$host" -d zorevovazez -f "$source_dir/db/schema.sql" || return 1
  db_admin "$host" -d zorevovazez -c 'grant select on articles to novarium' || return 1
  db_admin "$host" -d zorevovazez -v days="$2" -v per_day="$3" -f "$source_dir/db/demo.sql" \
    >/dev/null || return 1
  on "$host" runuser -u postgres -- env PGHOST="$d/sock" \
    "$cluster_dir/recipe/db-primary-setup.sh" "$cluster_dir/replication-password" >"$d/setup.log" ||
    { cat "$d/setup.log" >&2; return 1; }
}

# db_replica_make HOST PRIMARY_HOST: a hot standby of PRIMARY_HOST made by the recipe's script.
db_replica_make() {
  local host=$1 d=$cluster_dir/$1
  mkdir -p "$d/sock"
  chown postgres: "$d" "$d/sock"
  on "$host" runuser -u postgres -- env PGPASSFILE="$d/pgpass" \
    "$cluster_dir/recipe/db-replica-create.sh" "$(addr_of "$2")" "$host" "$d/data" \
    "$cluster_dir/replication-password" >"$d/create.log" 2>&1 || { cat "$d/create.log" >&2; return 1; }
  db_start "$host"
}

# db_streaming PRIMARY_HOST COUNT: waits up to 30 s until COUNT replicas stream from it.
db_streaming() {
  local i n
  for i in $(seq 300); do
    n=$(db_admin "$1" -At -d postgres -c "select count(*) from pg_stat_replication where state = 'streaming'") || n=0
    [ "$n" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "$1 has $n streaming replicas, want $2" >&2
  return 1
}

# site_make HOST DB_HOST BOUNCERS: the site host's folders, its PgBouncers' files from the
# recipe, its nginx from nginx-site.conf and the site's working folder.
site_make() {
  local host=$1 d=$cluster_dir/$1 pgb=$cluster_dir/$1/pgbouncer i
  mkdir -p "$pgb/run" "$d/site/web" "$d/nginx/tmp"
  # The single-host file with this host's folders; the instance files override the rest.
  sed -e "s|^unix_socket_dir = .*|unix_socket_dir = $pgb/run|" \
      -e "s|^logfile = .*|logfile = $pgb/pgbouncer.log|" \
      -e "s|^pidfile = .*|pidfile = $pgb/pgbouncer.pid|" \
      -e "s|^auth_file = .*|auth_file = $pgb/userlist.txt|" \
      "$cluster_dir/recipe/single-pgbouncer.ini" >"$pgb/pgbouncer.ini"
  db_admin db1 -d postgres -At \
    -c "select format('\"%s\" \"%s\"', rolname, rolpassword) from pg_authid where rolname = 'novarium'" \
    >"$pgb/userlist.txt" || return 1
  DAVNOPIS_PGBOUNCER_CONF=$pgb DAVNOPIS_PGBOUNCER_RUN=$pgb/run DAVNOPIS_PGBOUNCER_LOG=$pgb \
    "$cluster_dir/recipe/site-pgbouncer-setup.sh" "$(addr_of "$2")" "$3" >/dev/null || return 1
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
  recipe_nginx "$cluster_dir/recipe/nginx-site.conf" "$d/nginx" || return 1
}

# recipe_nginx SOURCE DIR: DIR/nginx.conf, the recipe's file with its pid, logs, temporary
# files and certificate in DIR and two workers; addresses and everything else unchanged.
recipe_nginx() {
  local source=$1 dir=$2
  sed -e "s|^worker_processes .*|worker_processes 2;|" \
      -e "s|^pid .*|pid $dir/nginx.pid;|" \
      -e "s|/var/log/nginx|$dir|" \
      -e "s|/etc/ssl/davnopis|$dir|" \
      -e '/^ *listen \[::\]:/d' \
      -e "s|^http {|http {\n    client_body_temp_path $dir/tmp/body;\n    proxy_temp_path $dir/tmp/proxy;|" \
      "$source" >"$dir/nginx.conf"
  if grep -n -E '^[^#]*(/var/log|/etc/ssl|/run/)' "$dir/nginx.conf" >&2; then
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
    ip netns exec "$(ns_of "$1")" env -u DAVNOPIS_DB_PASSWORD \
      DAVNOPIS_DB_PASSWORD_FILE="$cluster_dir/site-password" TZ=UTC "$web" >>"$d/site.log" 2>&1 </dev/null &
    echo $! >"$d/site.pid"
  )
}
site_stop() {
  local pidfile=$cluster_dir/$1/site.pid pid i
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
  for i in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}
# site_serves HOST: the host's own site answers its front page with 200.
site_serves() {
  [ "$(on "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8080/)" = 200 ]
}
# site_serves_steadily HOST: ten pages in a row, so that every PgBouncer of the host has served.
site_serves_steadily() {
  local i
  for i in $(seq 10); do site_serves "$1" || return 1; done
}

# site_host_start HOST: PgBouncers, the site and nginx, and waits until the page is served.
site_host_start() {
  local host=$1 d=$cluster_dir/$1 i
  for i in $(seq "$(cat "$d/bouncers")"); do
    on "$host" runuser -u postgres -- pgbouncer -d -q "$d/pgbouncer/pgbouncer-$i.ini" ||
      { tail -n 5 "$d/pgbouncer/pgbouncer-$i.log" >&2; return 1; }
  done
  site_start "$host"
  on "$host" nginx -q -e "$d/nginx/error.log" -c "$d/nginx/nginx.conf" || return 1
  for i in $(seq 300); do site_serves_steadily "$host" && return 0; sleep 0.1; done
  echo "site host $host does not serve; its site said:" >&2
  tail -n 20 "$d/site.log" >&2
  return 1
}

# balancer_make HOST SITE_HOSTS...: nginx from nginx-balancer.conf with a throwaway certificate,
# its upstream naming the given site hosts (the recipe's three, in the recipe's form).
balancer_make() {
  local host=$1 d=$cluster_dir/$1 s servers=
  shift
  mkdir -p "$d/tmp"
  chown www-data "$d/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=news.example.org" \
    -addext "subjectAltName=DNS:news.example.org" -keyout "$d/privkey.pem" \
    -out "$d/fullchain.pem" >/dev/null 2>&1 || { echo "openssl could not make a certificate" >&2; return 1; }
  recipe_nginx "$cluster_dir/recipe/nginx-balancer.conf" "$d" || return 1
  for s in "$@"; do servers+="        server $(addr_of "$s"):80 max_fails=2 fail_timeout=10s;\n"; done
  # The recipe names three site hosts; the given set replaces them.
  awk -v servers="$servers" '
    /^ *server 192\.0\.2\.[0-9]+:80 / { if (!done) { printf "%s", servers; done = 1 } next }
    { print }' "$d/nginx.conf" >"$d/nginx.conf.new"
  mv "$d/nginx.conf.new" "$d/nginx.conf"
}
balancer_start() {
  on "$1" nginx -q -e "$cluster_dir/$1/error.log" -c "$cluster_dir/$1/nginx.conf"
}
