#!/usr/bin/env bash
# Times the breakend connection search (the svconnect test tool: the
# detector's index and search on a breakpoint list) on synthetic lists of
# 10^4 and 10^5 breakpoints with planted joins (scripts/sv-connect-data.py),
# at each thread count: wall time of the search, pair tests per second, peak
# resident memory of the whole tool (/usr/bin/time), and the scaling against
# the first thread count. The connected-breakend maps of all thread counts
# must be the same.
#
#   bench/sv_connect_timing.sh BUILD_DIR [SIZES] [THREADS] [WORKDIR]
#
# SIZES default "10000 100000" (1000000 makes about 5x10^11 pair tests);
# THREADS default "1 2". The lists are written once into WORKDIR (default
# /tmp/sv-connect-bench) and kept.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
build=$1
sizes=${2:-10000 100000}
threads=${3:-$(at_most_list 1 2)}
work=${4:-/tmp/sv-connect-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/tests/svconnect
mkdir -p "$work"
printf 'breakpoints\tthreads\tindexed\tpair_tests\tbreakends\tsearch_s\tpairs_per_s\tpeak_MB\tscaling\n'
for n in $sizes; do
  list=$work/points.$n.tsv
  [ -s "$list" ] || python3 "$here/scripts/sv-connect-data.py" "$n" 11 "$list"
  base=
  first=
  for t in $threads; do
    /usr/bin/time -f '%M' -o "$work/time" "$tool" -t "$t" --dump "$work/dump.$n.$t" "$list" >"$work/out" \
      2>"$work/err" || { cat "$work/err"; exit 1; }
    read -r _ bp _ indexed _ pairs _ found _ secs _ rate _ _ <"$work/out"
    peak=$(tail -1 "$work/time")
    base=${base:-$secs}
    first=${first:-$work/dump.$n.$t}
    cmp -s "$first" "$work/dump.$n.$t" || { echo "maps differ: $first $work/dump.$n.$t"; exit 1; }
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.1f\t%.2f\n' "$bp" "$t" "$indexed" "$pairs" "$found" "$secs" "$rate" \
      "$(echo "$peak / 1024" | bc -l)" "$(echo "$base / $secs" | bc -l)"
  done
  rm -f "$work"/dump.$n.*
done
