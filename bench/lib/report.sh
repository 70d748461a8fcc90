# The report: rows gathered in $work/rows.tsv, printed as a table, written as Markdown and a chart.

rows_file() { echo "$work/rows.tsv"; }

# row SCENARIO OURS OURS_TEXT ANCHOR_NAME ANCHOR ANCHOR_TEXT GOAL
# OURS and ANCHOR are numbers (or n/a); GOAL is the least ratio that meets the goal, or "-".
# For figures where less is better (memory) pass GOAL as "<=X".
row() {
  local scenario=$1 ours=$2 ourstext=$3 aname=$4 anchor=$5 atext=$6 goal=$7
  local ratio=n/a met=-
  if [[ $ours =~ ^[0-9.]+$ && $anchor =~ ^[0-9.]+$ ]] && awk -v a="$anchor" 'BEGIN { exit !(a > 0) }'; then
    ratio=$(awk -v o="$ours" -v a="$anchor" 'BEGIN { printf "%.2f", o / a }')
    case $goal in
      -) ;;
      '<='*) met=$(awk -v r="$ratio" -v g="${goal#<=}" 'BEGIN { print (r <= g) ? "yes" : "NO" }') ;;
      *) met=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g) ? "yes" : "NO" }') ;;
    esac
  elif [ "$goal" != - ]; then
    met=n/a
  fi
  local shown=$goal
  [[ $goal =~ ^[0-9.]+$ ]] && shown="≥ ${goal}×"
  [[ $goal == '<='* ]] && shown="≤ ${goal#<=}×"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scenario" "$ourstext" "$aname" "$atext" "$ratio" "$shown" "$met" \
    >>"$(rows_file)"
}

report_print() {
  {
    printf 'scenario\tours\tanchor\tanchor figure\tratio\tgoal\tmet?\n'
    cat "$(rows_file)"
  } | awk -F'\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
      END { for (r = 1; r <= NR; r++) { line = ""
              for (i = 1; i <= 7; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i])
              sub(/ +$/, "", line); print line } }'
}

report_markdown() {
  local out=$1
  {
    echo "# Benchmark report"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${seconds} s a point, ${days} days × ${per_day} articles."
    echo
    echo '| scenario | ours | anchor | anchor figure | ratio | goal | met? |'
    echo '|---|---:|---|---:|---:|---|---|'
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' "$(rows_file)"
    if [ -s "$work/extra.txt" ]; then
      echo
      echo '## Other figures from the measurement scripts'
      echo
      echo '| script | key | value |'
      echo '|---|---|---:|'
      awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$work/extra.txt"
    fi
  } >"$out"
}

# report_chart PNG: the ratio of every row that has a goal, beside its goal.
report_chart() {
  local out=$1 data=$work/chart.dat
  awk -F'\t' '$5 ~ /^[0-9.]+$/ && $6 ~ /[0-9]/ {
      g = $6; gsub(/[^0-9.]/, "", g); label = $1 " ÷ " $3; gsub(/"/, "", label)
      printf "\"%s\" %s %s\n", label, $5, g }' "$(rows_file)" >"$data"
  [ -s "$data" ] || return 0
  local n; n=$(wc -l <"$data")
  gnuplot <<EOF || echo "bench: gnuplot could not draw the chart" >&2
set terminal pngcairo size 1200,$((300 + 22 * n)) font ",9"
set output "$out"
set title "Ours ÷ anchor (bars) against the goal (marks)"
set style fill solid 0.6
set yrange [-1:$n]
set ytics nomirror
set grid xtics
set xlabel "ratio"
unset key
plot "$data" using (\$2/2):(\$0):(\$2/2):(0.35):yticlabels(1) with boxxyerrorbars lc rgb "#3465a4", \
     "$data" using 3:0 with points pt 7 ps 1.2 lc rgb "#cc0000"
EOF
}
