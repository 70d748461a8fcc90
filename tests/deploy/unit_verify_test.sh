#!/usr/bin/env bash
# The systemd unit loads without a warning and keeps its sandbox.
#   unit_verify_test.sh DEPLOY_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/common.sh"
deploy=${1:-$here/../../deploy}
need systemd-analyze

dir=$(mktemp -d /tmp/davnopis-unit.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# verify insists that ExecStart exists; point it at a stand-in and change nothing else.
exec_start=$(sed -n 's/^ExecStart=//p' "$deploy/davnopis.service")
[ -n "$exec_start" ] || fail "davnopis.service has no ExecStart"
printf '#!/bin/sh\n' >"$dir/davnopis"
chmod 755 "$dir/davnopis"
sed "s|^ExecStart=$exec_start\$|ExecStart=$dir/davnopis|" "$deploy/davnopis.service" \
  >"$dir/davnopis.service"

cp "$deploy/davnopis.socket" "$dir/davnopis.socket"

# verify reports unknown keys and bad values on its output but still exits 0.
out=$(cd "$dir" && systemd-analyze verify "$dir/davnopis.service" "$dir/davnopis.socket" 2>&1) ||
  fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
# The socket is the one address the site serves, and the site accepts on it itself.
for want in 'ListenStream=127.0.0.1:8080' 'Accept=no'; do
  grep -q "^$want\$" "$deploy/davnopis.socket" || fail "davnopis.socket lacks $want"
done

# 0 is a fully locked-down service, 100 an unprotected one; the unit as written scores 9.
security=$(systemd-analyze security --offline=yes --threshold=20 "$deploy/davnopis.service" 2>&1) ||
  fail "the unit's sandbox has weakened: $(tail -1 <<<"$security")"

for want in 'User=davnopis' 'WorkingDirectory=/opt/davnopis' 'Restart=always' 'StartLimitIntervalSec=0' \
  'LoadCredential=db-password:' 'Environment=DAVNOPIS_DB_PASSWORD_FILE=%d/db-password'; do
  grep -q "^$want" "$deploy/davnopis.service" || fail "davnopis.service lacks $want"
done
# The password goes in through the credential only.
if grep -E '^Environment=.*DAVNOPIS_DB_PASSWORD=' "$deploy/davnopis.service"; then
  fail "davnopis.service puts the password itself in the environment"
fi
echo "davnopis.service and davnopis.socket: verified, $(tail -1 <<<"$security" | sed 's/^→ //')"
