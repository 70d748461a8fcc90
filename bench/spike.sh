#!/usr/bin/env bash
# A breaking-news spike: 256 readers on one page, three ways, each over its own connections.
#   bench/spike.sh FRONT_PATH ARTICLE_PATH      (the site already serving on 127.0.0.1:8080)
# - the site directly (plain HTTP on 8080);
# - the recipe's nginx (deploy/nginx.conf: TLS, its micro-cache) in front of the site;
# - the same nginx serving the page's bytes, fetched once, as a static file (and compressed
#   once, for readers that take gzip).
# Each plain and with "Accept-Encoding: gzip". Prints RESULT spike_<page>[_gzip]_{direct,cache,
# static}_rps, each the median of SPIKE_ROUNDS rounds (3); a point with any non-2xx answer is 0.
# Env: DAVNOPIS_BENCH_SECONDS (5) a point, SPIKE_CONNECTIONS (256), SPIKE_THREADS (wrk's).
set -euo pipefail
[ $# -eq 2 ] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/deploy/common.sh"
need nginx wrk curl openssl
seconds=${DAVNOPIS_BENCH_SECONDS:-5}
connections=${SPIKE_CONNECTIONS:-256}
rounds=${SPIKE_ROUNDS:-3}
port_taken 8080 || fail "nothing serves 127.0.0.1:8080"

dir=$(mktemp -d /tmp/davnopis-spike.XXXXXX)
chmod 755 "$dir"
cleanup() {
  if [ -s "$dir/nginx.pid" ]; then
    local pid
    pid=$(cat "$dir/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The recipe as it stands, on spare loopback ports, with one location more for the static copy.
http_port=$(free_port 38080)
https_port=$(free_port $((http_port + 1)))
nginx_conf "$root/deploy/nginx.conf" "$dir" "$http_port" "$https_port"
sed -i -e "s|^\( *\)add_header Strict-Transport-Security .*|&\n\1location /static/ { root $dir/www; default_type text/html; gzip_static on; }|" \
  "$dir/nginx.conf"
grep -q "location /static/" "$dir/nginx.conf" || fail "could not add the static location"
mkdir -p "$dir/www/static"
declare -A path=([front]=$1 [article]=$2)
for page in front article; do
  code=$(curl -sS -o "$dir/www/static/$page.html" -w '%{http_code}' "http://127.0.0.1:8080${path[$page]}")
  [ "$code" = 200 ] || fail "${path[$page]} answers $code"
  # What a reader that takes gzip gets: the same bytes, compressed as nginx.conf compresses.
  gzip -5 -k -n "$dir/www/static/$page.html"
done
chmod -R a+rX "$dir/www"
nginx -q -e "$dir/error.log" -c "$dir/nginx.conf" || fail "nginx did not start: $(tail -3 "$dir/error.log")"
for _ in $(seq 100); do port_taken "$https_port" && break; sleep 0.1; done

# The load generator must outrun nginx's cache or the figure is wrk's: half the cores
# (SPIKE_THREADS), the rest for nginx.
threads=${SPIKE_THREADS:-$(( $(nproc) / 2 ))}
[ "$threads" -ge 1 ] || threads=1
# point URL [WRK ARGS]: requests/s, or 0 when any answer was not 2xx.
point() {
  local url=$1 out
  shift
  wrk -t "$threads" -c "$connections" -d 1s "$@" "$url" >/dev/null 2>&1 || true
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" "$@" "$url" 2>&1) ||
    { echo "$out" >&2; echo 0; return; }
  echo "$out" >&2
  if grep -q 'Non-2xx' <<<"$out"; then echo 0; return; fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The three take turns, so that load from elsewhere on the machine falls on each alike.
# Each page is asked for plain, and as browsers ask for it (gzip; the site itself compresses
# nothing, so its figure is the same either way).
for page in front article; do
  for how in plain gzip; do
    args=()
    key=spike_${page}
    if [ "$how" = gzip ]; then args=(-H 'Accept-Encoding: gzip') key=spike_${page}_gzip; fi
    direct=() cache=() static=()
    for round in $(seq "$rounds"); do
      echo "== $page ($how), round $round: direct, through the micro-cache, as a static file" >&2
      direct+=("$(point "http://127.0.0.1:8080${path[$page]}" "${args[@]}")")
      cache+=("$(point "https://127.0.0.1:$https_port${path[$page]}" "${args[@]}")")
      static+=("$(point "https://127.0.0.1:$https_port/static/$page.html" "${args[@]}")")
    done
    echo "RESULT ${key}_direct_rps $(median "${direct[@]}")"
    echo "RESULT ${key}_cache_rps $(median "${cache[@]}")"
    echo "RESULT ${key}_static_rps $(median "${static[@]}")"
  done
done
