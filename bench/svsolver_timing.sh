#!/bin/bash
# SVSolver on generated single-breakend files of 10^3, 10^4 and 5x10^4
# breakends: breakends per second at -t 1 and -t 2 (at most JOBS,
# bench/jobs.sh), the load and save stages next to the I/O floor (bcftools
# view -Oz + tabix of the same file), and the solve stage next to the
# python oracle (up to 10^4 breakends; it is quadratic), whose expected
# output must equal the solver's (the "same" column).
#
#   bench/svsolver_timing.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
work=${2:-$(mktemp -d)}
driver=$build/driver
ref=$src/data/ref.fa
gen=$src/tests/algo/sv/svsolver_gen.py
oracle=$src/tests/algo/sv/svsolver_oracle.py
mkdir -p "$work"

stage() {  # the real seconds of one profiling counter in a driver log
  awk -v n="$1:" '$1 == n { for (i = 1; i <= NF; ++i) if ($(i + 1) == "real") print $i }' "$2" | tr -d s
}

printf "%-8s %-3s %10s %14s %8s %8s %8s %10s %10s %5s\n" breakends t total_s breakends_per_s load_s solve_s save_s io_floor_s oracle_s same
for n in 1000 10000 50000; do
  in=$work/in$n.vcf
  python3 "$gen" "$in" --plain "$n" 17
  bgzip -f "$in" && tabix -f -p vcf "$in.gz"
  start=$(date +%s.%N)
  bcftools view -Oz -o "$work/floor$n.vcf.gz" "$in.gz" && tabix -f -p vcf "$work/floor$n.vcf.gz"
  floor=$(echo "$(date +%s.%N) - $start" | bc)
  oracle_s=-
  if [ "$n" -le 10000 ]; then
    start=$(date +%s.%N)
    python3 "$oracle" "$in.gz" > "$work/oracle$n.txt" 2>/dev/null
    oracle_s=$(echo "$(date +%s.%N) - $start" | bc)
  fi
  for t in $(at_most_list 1 2); do
    start=$(date +%s.%N)
    "$driver" -t "$t" -r "$ref" --algo SVSolver -v "$in.gz" "$work/out$n-$t.vcf.gz" 2> "$work/log$n-$t.txt"
    total=$(echo "$(date +%s.%N) - $start" | bc)
    rate=$(echo "$n / $total" | bc)
    same=-
    if [ -f "$work/oracle$n.txt" ]; then
      if bgzip -dc "$work/out$n-$t.vcf.gz" | grep -v '^#' | cmp -s - "$work/oracle$n.txt"; then same=yes; else same=NO; fi
    fi
    printf "%-8s %-3s %10.2f %14s %8s %8s %8s %10.2f %10s %5s\n" "$n" "$t" "$total" "$rate" \
      "$(stage svsolver_load "$work/log$n-$t.txt")" "$(stage svsolver_solve "$work/log$n-$t.txt")" \
      "$(stage svsolver_save "$work/log$n-$t.txt")" "$floor" "$oracle_s" "$same"
  done
done
