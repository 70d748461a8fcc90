#!/usr/bin/env bash
# nginx accepts the production configuration once its certificate paths hold a certificate.
#   nginx_config_test.sh DEPLOY_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
deploy=${1:-$here/../../deploy}
need nginx openssl

dir=$(mktemp -d /tmp/davnopis-nginx.XXXXXX)
trap 'rm -rf "$dir"' EXIT
nginx_conf "$deploy/nginx.conf" "$dir" 80 443
nginx -t -q -e "$dir/error.log" -c "$dir/nginx.conf" || fail "nginx -t rejects deploy/nginx.conf"
echo "nginx.conf: nginx -t accepts it"
