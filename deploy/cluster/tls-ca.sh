#!/usr/bin/env bash
# The cluster's own certificate authority, for TLS between its hosts: each database host gets
# a certificate for its addresses, and the replicas and the site hosts' PgBouncers accept a
# database server only with such a certificate for the address they dial (verify-full).
#   tls-ca.sh DIR init                  DIR/ca.crt for every host, DIR/ca.key kept in DIR only
#   tls-ca.sh DIR server NAME ADDR...   DIR/NAME.crt and DIR/NAME.key for a database host,
#                                       valid for each ADDR (an IP address or a DNS name)
# Run as root on an administrator's host; DIR and the keys are mode 0700/0600. The authority
# is valid for 10 years, a server's certificate for 2 (run "server" again before it ends, and
# reload PostgreSQL).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"

[ $# -ge 2 ] || usage
dir=$1 what=$2
shift 2
umask 077
case $what in
  init)
    [ $# -eq 0 ] || usage
    [ ! -e "$dir/ca.key" ] || die "$dir/ca.key exists; the authority is made once"
    mkdir -p "$dir"
    chmod 700 "$dir"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/ca.key" 2>/dev/null
    openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 3650 -subj "/CN=davnopis cluster CA" \
      -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$dir/ca.crt"
    chmod 644 "$dir/ca.crt"
    echo "made $dir/ca.crt (copy it to every host) and $dir/ca.key (keep it here)"
    ;;
  server)
    [ $# -ge 2 ] || usage
    name=$1
    shift
    [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || die "NAME must be letters, digits, _ . and -"
    [ -f "$dir/ca.key" ] || die "no authority in $dir; run: tls-ca.sh $dir init"
    san=
    for addr in "$@"; do
      if [[ $addr =~ ^[0-9.]+$ || $addr == *:* ]]; then san+=",IP:$addr"
      elif [[ $addr =~ ^[A-Za-z0-9.-]+$ ]]; then san+=",DNS:$addr"
      else die "$addr is neither an address nor a host name"; fi
    done
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/$name.key" 2>/dev/null
    openssl req -new -key "$dir/$name.key" -subj "/CN=$1" -out "$dir/$name.csr"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -sha256 -days 730 -out "$dir/$name.crt" -extfile <(printf '%s\n' \
        "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=${san#,}") 2>/dev/null
    rm -f "$dir/$name.csr"
    chmod 644 "$dir/$name.crt"
    echo "made $dir/$name.crt and $dir/$name.key for ${san#,}"
    ;;
  *) usage ;;
esac
