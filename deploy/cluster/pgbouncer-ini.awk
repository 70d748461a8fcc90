# A PgBouncer ini file with some values put in: every key of the [pgbouncer] section named in
# `set` gets its value there (added at the end of the section when the file lacks it), and
# with `database` the [databases] line of zorevovazez becomes that line.
#   awk -v set='key=value;key=value' [-v database='zorevovazez = host=...'] -f pgbouncer-ini.awk IN >OUT
BEGIN {
  n = split(set, pairs, ";")
  for (k = 1; k <= n; k++) {
    i = index(pairs[k], "=")
    value[substr(pairs[k], 1, i - 1)] = substr(pairs[k], i + 1)
  }
}
/^\[/ { if (section == "pgbouncer") flush(); section = substr($0, 2, index($0, "]") - 2) }
section == "databases" && database != "" && /^zorevovazez[ \t]*=/ { print database; next }
section == "pgbouncer" && /^[a-z_]+[ \t]*=/ {
  key = $0
  sub(/[ \t]*=.*/, "", key)
  if (key in value) { print key " = " value[key]; done[key] = 1; next }
}
{ print }
END { if (section == "pgbouncer") flush() }
function flush(k) { for (k in value) if (!(k in done)) { print k " = " value[k]; done[k] = 1 } }
