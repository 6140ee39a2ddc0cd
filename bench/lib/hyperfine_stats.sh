#!/usr/bin/env bash
# Wall-time statistics of two commands from hyperfine JSON exports, the way the bench scripts
# report them:
#   bench/lib/hyperfine_stats.sh NAME1 NAME2 EXPORT.json...
# One line per command (its runs over all the exports, e.g. several rounds of one pair: median,
# min and max wall time, mean user+system CPU time, in ms), then the ratio of the medians
# NAME1 / NAME2. The names are hyperfine's command names (-n); they may hold spaces.
set -euo pipefail
if (($# < 3)); then
  echo "usage: hyperfine_stats.sh NAME1 NAME2 EXPORT.json..." >&2
  exit 2
fi
n1=$1 n2=$2
shift 2

# command<TAB>value: every run's wall time, and each export's mean user+system time.
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
jq -r '.results[] | .command as $c | .times[] | "T\t\($c)\t\(.)"' "$@" >"$tmp"
jq -r '.results[] | "C\t\(.command)\t\(.user + .system)"' "$@" >>"$tmp"

sort -t $'\t' -k3,3g "$tmp" | awk -F '\t' -v n1="$n1" -v n2="$n2" '
  $1 == "T" { k = ++runs[$2]; t[$2, k] = $3 }   # sorted: t[c, 1] is the least
  $1 == "C" { cpu[$2] += $3; exports[$2]++ }
  function median(c, n) { n = runs[c]; return (n % 2) ? t[c, (n + 1) / 2] : (t[c, n / 2] + t[c, n / 2 + 1]) / 2 }
  function summary(c) {
    if (!runs[c]) { printf "hyperfine_stats: no runs of \"%s\"\n", c > "/dev/stderr"; exit 1 }
    printf "%-9s %4d runs  median %7.2f ms  min %7.2f  max %7.2f  user+sys %6.2f ms\n",
           c, runs[c], median(c) * 1000, t[c, 1] * 1000, t[c, runs[c]] * 1000, cpu[c] / exports[c] * 1000
  }
  END {
    summary(n1); summary(n2)
    printf "ratio of medians (%s / %s): %.3f\n", n1, n2, median(n1) / median(n2)
  }'
