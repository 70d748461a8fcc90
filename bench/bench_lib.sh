# Shared by the HTTP benchmarks: start our server and nginx, wait for ports, stop them.
# Our binary is either the site's `web` (fixed on 8080: the caller holds the ports lock) or
# bench/http_bench_server, which takes its port and io_context mode as arguments.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nginx_port=${NGINX_PORT:-18404}
bench_port=${BENCH_PORT:-18080}

# Re-runs the calling script under the shared ports lock when it will use port 8080.
lock_ports_if_web() {
  if [ "$(basename "$1")" = web ] && [ -z "${DAVNOPIS_PORTS_LOCKED:-}" ]; then
    DAVNOPIS_PORTS_LOCKED=1 exec flock --close /tmp/davnopis-ports.lock "$0" "$@"
  fi
}

wait_port() {
  local i
  for i in $(seq 1 250); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_ours BINARY [MODE]: sets ours_pid and ours_port.
start_ours() {
  local bin=$1 mode=${2:-pool}
  if [ "$(basename "$bin")" = web ]; then
    ours_port=8080
    # The site will not start without its templates; the 404 path never reaches the database.
    mkdir -p "$work/web"
    cp -r "$bench_dir/../web/tpl" "$work/web/"
    (cd "$work" && exec "$bin") >"$work/ours.out" 2>&1 &
  else
    ours_port=$bench_port
    "$bin" "$ours_port" "$mode" >"$work/ours.out" 2>&1 &
  fi
  ours_pid=$!
  wait_port "$ours_port"
}

# start_nginx WORKERS: sets nginx_pid.
start_nginx() {
  mkdir -p "$work/nginx"
  sed -e "s|@WORKERS@|$1|" -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nginx_port|" \
    "$bench_dir/nginx_404.conf.in" >"$work/nginx/nginx.conf"
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  wait_port "$nginx_port"
}

stop_all() {
  if [ -n "${ours_pid:-}" ]; then kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; fi
  if [ -n "${nginx_pid:-}" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

# bench_setup "$@": the usage check, the ports lock, a work folder, our server and nginx.
# Sets bin, mode, workers, work, ours_pid, ours_port, nginx_pid.
bench_setup() {
  [ $# -ge 1 ] || { sed -n '2,8p' "$0"; exit 2; }
  lock_ports_if_web "$@"
  bin=$(realpath "$1")
  mode=${2:-pool}
  workers=${WORKERS:-$(nproc)}
  ulimit -n "$(ulimit -Hn)"
  work=$(mktemp -d /tmp/davnopis-bench.XXXXXX)
  trap stop_all EXIT
  start_ours "$bin" "$mode"
  start_nginx "$workers"
}
