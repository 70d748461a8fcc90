#!/usr/bin/env bash
# Restarts the site on every site host, one host at a time, under load and without a failed
# request: the site drains its requests in flight on SIGTERM, the balancer sends new ones to
# the other hosts meanwhile, and the next host waits until this one serves again.
#   rolling-restart.sh HOST...
# Each HOST is reached with DAVNOPIS_REMOTE (default: ssh), which runs DAVNOPIS_RESTART there
# (default: sudo systemctl restart davnopis) and then checks the site on 127.0.0.1:8080.
# DAVNOPIS_SETTLE seconds (default 12: more than the balancer's fail_timeout) pass before the
# next host, so the balancer has taken the restarted host back.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -ge 1 ] || usage
read -r -a remote <<<"${DAVNOPIS_REMOTE:-ssh}"
restart=${DAVNOPIS_RESTART:-sudo systemctl restart davnopis}
settle=${DAVNOPIS_SETTLE:-12}
[[ $settle =~ ^[0-9]+([.][0-9]+)?$ ]] || die "DAVNOPIS_SETTLE must be a number of seconds"

# The front page as the host's site serves it, straight from the site.
serves() {
  "${remote[@]}" "$1" curl -fsS -o /dev/null --max-time 5 http://127.0.0.1:8080/ 2>/dev/null
}

last=${!#}
for host in "$@"; do
  # A moment's failure (a page that met a busy pool) is not a broken host: a few tries first.
  ok=no
  for _ in 1 2 3 4 5; do
    if serves "$host"; then ok=yes; break; fi
    sleep 1
  done
  [ $ok = yes ] || die "$host does not serve before its restart; fix it first"
  echo "restarting the site on $host"
  # The command is the operator's own setting, run as written on the remote host.
  # shellcheck disable=SC2086
  "${remote[@]}" "$host" $restart || die "the restart on $host failed"
  ok=no
  for _ in $(seq 60); do
    if serves "$host"; then ok=yes; break; fi
    sleep 0.5
  done
  [ $ok = yes ] || die "$host does not serve 30 s after its restart; the other hosts were left alone"
  echo "$host serves again"
  [ "$host" = "$last" ] || sleep "$settle"
done
echo "restarted the site on $# hosts"
