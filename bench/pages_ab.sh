#!/usr/bin/env bash
# Two builds of the site side by side: the front, day and article pages and a 404 at 1, 32 and
# 256 connections, the builds taking turns (ROUNDS times, median of each) against one
# PostgreSQL with the demo data, so that a change's before and after meet the same load.
#   bench/pages_ab.sh BEFORE_WEB_BIN AFTER_WEB_BIN
# Env: SECONDS_EACH (5), ROUNDS (3), DAYS (365), PER_DAY (300). Needs ports 5432 and 8080
# free: run it under own-net where other runs use them.
set -euo pipefail
[ $# -eq 2 ] || { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pgbin=/usr/lib/postgresql/15/bin
pg_port=5432
bins=("$(realpath "$1")" "$(realpath "$2")")
seconds=${SECONDS_EACH:-5}
rounds=${ROUNDS:-3}
days=${DAYS:-365}
per_day=${PER_DAY:-300}

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'pages_ab: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d /tmp/davnopis-pages-ab.XXXXXX)
source "$root/bench/lib/cluster.sh"
source "$root/bench/lib/measure.sh"
port_taken 5432 && die "port 5432 is taken"
port_taken 8080 && die "port 8080 is taken"

site_pid=
site_start() {
  rm -rf "$work/site" && mkdir -p "$work/site/web"
  cp -r "$root/web/tpl" "$work/site/web/"
  (cd "$work/site" && { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } &&
    DAVNOPIS_DB_PASSWORD_FILE=$bench_pw_file exec "$1" >>"$work/web.log" 2>&1) &
  site_pid=$!
  local i
  for i in $(seq 100); do port_taken 8080 && return 0; sleep 0.1; done
  die "$1 did not start listening on 8080"
}
site_stop() {
  [ -n "$site_pid" ] || return 0
  kill "$site_pid" 2>/dev/null || true
  wait "$site_pid" 2>/dev/null || true
  site_pid=
}
cleanup() {
  site_stop
  cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT

say "starting PostgreSQL and loading $days days × $per_day articles"
cluster_create
psql_admin -d zorevovazez -v days="$days" -v per_day="$per_day" -f "$root/db/demo.sql" >/dev/null
psql_admin -d zorevovazez -c 'vacuum analyze articles' >/dev/null
back=$(( days < 30 ? days - 1 : 30 ))
article_id=$(( (days - back) * per_day + per_day / 2 ))
article_slug=$(psql_admin -d zorevovazez -At -c "select slug from articles where id = $article_id")
paths=(/ "/dan/$(date -d "$(date +%F) - $back days" +%F)" "/$article_id/$article_slug" /nema/ove/stranice)
names=(front day article 404)

declare -A got
for r in $(seq "$rounds"); do
  for b in 0 1; do
    site_start "${bins[$b]}"
    for i in "${!paths[@]}"; do
      for c in 1 32 256; do
        read -r rps p50 p99 bad <<<"$(wrk_point "${paths[$i]}" "$c")"
        # A 404 is the answer for the last path; for the pages any non-2xx spoils the point.
        [ "${names[$i]}" = 404 ] || [ "$bad" = 0 ] || rps=0
        got[$b,$i,$c]+="$rps "
      done
    done
    site_stop
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-8s %5s %10s %10s %7s\n' page conns before after after/before
for i in "${!paths[@]}"; do
  for c in 1 32 256; do
    before=$(median <<<"${got[0,$i,$c]}") after=$(median <<<"${got[1,$i,$c]}")
    printf '%-8s %5s %10s %10s %7s\n' "${names[$i]}" "$c" "$before" "$after" \
      "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    echo "RESULT pages_ab_${names[$i]}_c${c}_before_rps $before" >&2
    echo "RESULT pages_ab_${names[$i]}_c${c}_after_rps $after" >&2
  done
done
