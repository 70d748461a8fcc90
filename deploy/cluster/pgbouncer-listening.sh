#!/usr/bin/env bash
# Fails unless the PgBouncer process PID listens on every TCP address of its file INI. PgBouncer
# starts even when it cannot bind an address (another process holds the port without
# so_reuseport, such as the single-host pgbouncer.service), and then serves on what is left,
# its Unix socket only, while the site dials TCP. pgbouncer@.service runs this after the start:
#   pgbouncer-listening.sh INI PID
# Needs to see the process's sockets: run as root or as the process's user.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -eq 2 ] || usage
ini=$1 pid=$2
[[ $pid =~ ^[0-9]+$ ]] || die "PID must be a number"
setting() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^;[:space:]]*\).*/\1/p" "$ini" | tail -n 1; }
port=$(setting listen_port)
addrs=$(setting listen_addr)
port=${port:-6432}
[ -n "$addrs" ] || die "$ini has no listen_addr: nothing to dial over TCP"

missing=
for _ in $(seq 20); do
  sockets=$(ss -Hltnp "sport = :$port" | grep -F "pid=$pid," | awk '{ print $4 }') || true
  missing=
  for a in ${addrs//,/ }; do
    case $a in
      '*') grep -qxE "(0\.0\.0\.0|\*|\[::\]):$port" <<<"$sockets" || missing+=" $a" ;;
      *:*) grep -qxF "[$a]:$port" <<<"$sockets" || missing+=" [$a]" ;;
      *[!0-9.]*) [ -n "$sockets" ] || missing+=" $a" ;;
      *) grep -qxF "$a:$port" <<<"$sockets" || missing+=" $a" ;;
    esac
  done
  [ -n "$missing" ] || exit 0
  sleep 0.1
done
die "PgBouncer $pid does not listen on port $port of${missing}: is the port taken (systemctl status pgbouncer)?"
