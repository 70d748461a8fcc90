# shellcheck shell=bash
# Shared by the operator scripts of the cluster recipe.

die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }
usage() { sed -n '2,/^set -/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

# As an administrator on the local server: the postgres user's socket, or PGHOST/PGPORT.
admin() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }

# read_password FILE: the first line of FILE, or of standard input for "-" (so that root can
# hand a file of its own to a script run as postgres: runuser -u postgres -- SCRIPT - <FILE).
read_password() {
  local line=
  # Standard input as it is: reopening /dev/stdin would need the file's permissions.
  if [ "$1" = - ]; then IFS= read -r line || true; else IFS= read -r line <"$1" || true; fi
  [ -n "$line" ] || return 1
  printf '%s\n' "$line"
}

# scram_secret <PASSWORD: the SCRAM-SHA-256 secret PostgreSQL stores for that password (4096
# iterations, random salt), made here so that the password never reaches the server.
scram_secret() {
  python3 -c '
import base64, hashlib, hmac, os, sys
password = sys.stdin.buffer.read()
if password.endswith(b"\n"):
    password = password[:-1]
# Printable ASCII is unchanged by SASLprep, so the secret matches what the server would make.
if not password or any(b < 0x20 or b > 0x7e for b in password):
    sys.exit("the password must be printable ASCII")
salt = os.urandom(16)
salted = hashlib.pbkdf2_hmac("sha256", password, salt, 4096)
client_key = hmac.new(salted, b"Client Key", "sha256").digest()
stored_key = hashlib.sha256(client_key).digest()
server_key = hmac.new(salted, b"Server Key", "sha256").digest()
b64 = lambda b: base64.b64encode(b).decode()
print(f"SCRAM-SHA-256$4096:{b64(salt)}${b64(stored_key)}:{b64(server_key)}")
'
}

# pgpass_field TEXT: TEXT with the characters a .pgpass field must escape (":" and "\") escaped.
pgpass_field() { sed -e 's/\\/\\\\/g' -e 's/:/\\:/g' <<<"$1"; }

# pgpass_set PASSFILE HOST PASSWORD: PASSFILE (mode 0600) with one line for the replication
# role on HOST, holding PASSWORD; other lines are kept.
pgpass_set() {
  local passfile=$1 key
  key="$(pgpass_field "$2"):*:replication:replicator:"
  (
    umask 077
    touch "$passfile"
    grep -v -F "$key" "$passfile" >"$passfile.new" || true
    printf '%s%s\n' "$key" "$(pgpass_field "$3")" >>"$passfile.new"
    mv "$passfile.new" "$passfile"
  )
  chmod 600 "$passfile"
}

# The cluster's certificate authority (tls-ca.sh) on a database host: replicas check their
# primary's certificate against it.
tls_ca=${DAVNOPIS_TLS_CA:-/etc/postgresql/15/main/tls/ca.crt}

# conninfo_quote VALUE: VALUE as a libpq connection-string value.
conninfo_quote() {
  local v=${1//\\/\\\\}
  v=${v//\'/\\\'}
  printf "'%s'" "$v"
}

# replication_conninfo PRIMARY SLOT PASSFILE: how a replica reaches its primary: as the
# replication role, over TLS with the primary's certificate checked against the cluster's
# authority (so no one in between can read the WAL or pose as the primary), the password in
# PASSFILE, and the slot's name as its own name in pg_stat_replication.
replication_conninfo() {
  [ -r "$tls_ca" ] || die "no certificate authority at $tls_ca (tls-ca.sh makes it; DAVNOPIS_TLS_CA)"
  printf 'host=%s port=5432 user=replicator passfile=%s sslmode=verify-full sslrootcert=%s application_name=%s\n' \
    "$1" "$(conninfo_quote "$3")" "$(conninfo_quote "$tls_ca")" "$2"
}
