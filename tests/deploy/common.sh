# Shared by the deployment checks: run as the database owner, make TLS material, and turn the
# production nginx.conf into one that runs from a temporary folder on given ports.

# Exit status that CTest reports as a skip (SKIP_RETURN_CODE).
SkipStatus=77

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
skip() { printf 'SKIP: %s\n' "$*"; exit "$SkipStatus"; }

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (./dev install brings it)"
  done
}

# PostgreSQL and PgBouncer refuse to run as root.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port FROM: the first port from FROM on that nothing listens on.
free_port() {
  local port=$1
  while port_taken "$port"; do port=$((port + 1)); done
  echo "$port"
}

# self_signed DIR NAME: DIR/fullchain.pem and DIR/privkey.pem, a throwaway certificate for NAME.
self_signed() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -addext "subjectAltName=DNS:$2" -keyout "$1/privkey.pem" -out "$1/fullchain.pem" \
    >/dev/null 2>&1 || fail "openssl could not make a certificate"
}

# nginx_conf SOURCE DIR HTTP_PORT HTTPS_PORT: writes DIR/nginx.conf, the production file with its
# ports on loopback, its certificate, pid, logs and buffers in DIR; everything else unchanged.
nginx_conf() {
  local source=$1 dir=$2 http=$3 https=$4
  self_signed "$dir" news.example.org
  mkdir -p "$dir/tmp"
  if [ "$(id -u)" -eq 0 ]; then chown www-data "$dir/tmp"; fi
  sed -e "s|^\( *\)listen 80;|\1listen 127.0.0.1:$http;|" \
      -e "s|^\( *\)listen 443 ssl|\1listen 127.0.0.1:$https ssl|" \
      -e '/^ *listen \[::\]:/d' \
      -e "s|/etc/ssl/davnopis|$dir|" \
      -e "s|^pid .*|pid $dir/nginx.pid;|" \
      -e "s|/var/log/nginx|$dir|" \
      -e "s|/var/cache/nginx/davnopis|$dir/cache|" \
      -e "s|unix:/run/nginx-davnopis.sock|unix:$dir/compress.sock|" \
      -e "s|^http {|http {\n    client_body_temp_path $dir/tmp/body;\n    proxy_temp_path $dir/tmp/proxy;|" \
      "$source" >"$dir/nginx.conf"
  # A recipe line that the substitutions missed would make the test bind or write outside DIR.
  if grep -n -E '^[^#]*(listen +(80|443)\b|/var/log|/var/cache|/etc/ssl|/run/)' "$dir/nginx.conf" >&2; then
    fail "nginx.conf: the lines above were not moved into the test folder"
  fi
}
