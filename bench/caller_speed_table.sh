#!/bin/bash
# The speed table of the assembly callers against "bcftools mpileup |
# bcftools call -mv" run region-parallel with as many jobs as threads
# (bench/bcftools_region_parallel.sh). Per data set and thread count, REPS
# paired rounds (bcftools, then each caller, alternating) give median wall
# and CPU (user + sys) seconds and the ratios ours / bcftools (below 1:
# faster); one more run per caller gives the busy share of the pool threads
# (bench/thread_busy.py: on-CPU / (on-CPU + asleep), whatever the machine's
# load) and, with PERF=1 and perf working, the share of malloc and free in a
# perf profile. Peak memory is the largest of the rounds (bcftools' summed
# over its jobs).
#
# Usage: bench/caller_speed_table.sh [DRIVER] [DATA_DIR...]
#   THREADS="1 4 8" (default; at most JOBS, bench/jobs.sh), REPS=3, PERF=1 (default; 0 skips perf),
#   CALLERS="hap pel gvcf" (default: Haplotyper, Pelidrax, Haplotyper
#   --emit_mode gvcf). Each DATA_DIR holds ref.fa(.fai) and
#   sample.bam(.bai); without one, the human and bacterial benchmark sets of
#   bench/inputs.sh (made on first use).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
driver=$(realpath "${1:-build/driver}")
shift || true
if [ $# -eq 0 ]; then
  . bench/inputs.sh
  human=$(bench_input human)
  bacterial=$(bench_input bacterial)
  set -- "$human" "$bacterial"
fi
command -v bcftools >/dev/null || { echo "bcftools not found" >&2; exit 1; }
threads_list=${THREADS:-$(at_most_list 1 4 8)}
reps=${REPS:-3}
callers=${CALLERS:-hap pel gvcf}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

caller_args() {
  case $1 in
    hap) echo "--algo Haplotyper" ;;
    pel) echo "--algo Pelidrax" ;;
    gvcf) echo "--algo Haplotyper --emit_mode gvcf" ;;
    *) echo "unknown caller $1" >&2; exit 1 ;;
  esac
}

# median of the numbers on standard input
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_ours NAME DATA THREADS: one timed run, appends "wall cpu kib" to $work/NAME.runs
run_ours() {
  local name=$1 data=$2 t=$3
  # shellcheck disable=SC2046
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    $(caller_args "$name") "$work/$name.vcf.gz" >/dev/null 2>"$work/$name.err" || { cat "$work/$name.err" >&2; exit 1; }
  awk '{ print $1, $2 + $3, $4 }' "$work/time" >>"$work/$name.runs"
}

run_peer() {
  local data=$1 t=$2
  /usr/bin/time -f "%e %U %S" -o "$work/time" bench/bcftools_region_parallel.sh "$data" "$t" "$work/peer.vcf.gz" -mv \
    >"$work/peer.out"
  read -r _ kib <"$work/peer.out"
  awk -v k="$kib" '{ print $1, $2 + $3, k }' "$work/time" >>"$work/peer.runs"
}

malloc_share() {
  local name=$1 data=$2 t=$3
  # shellcheck disable=SC2046
  perf record -q -F 499 -o "$work/perf.data" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    $(caller_args "$name") "$work/perf.vcf.gz" >/dev/null 2>&1 || { echo "-"; return; }
  perf report -i "$work/perf.data" --no-children --sort symbol --stdio 2>/dev/null |
    awk '$3 ~ /^(malloc|free|cfree|_int_malloc|_int_free|_int_realloc|realloc|calloc|__libc_calloc|malloc_consolidate|unlink_chunk|sysmalloc|operator)/ { s += $1 }
         END { printf "%.1f%%", s }'
  rm -f "$work/perf.data"
}

printf '%-8s %-5s %2s %9s %9s %7s %7s %6s %8s %8s\n' data caller t "wall s" "cpu s" "wall x" "cpu x" busy "peak MB" malloc
for data in "$@"; do
  set_name=$(basename "$(realpath "$data")")
  for t in $threads_list; do
    rm -f "$work"/*.runs
    for ((r = 0; r < reps; r++)); do
      run_peer "$data" "$t"
      for c in $callers; do run_ours "$c" "$data" "$t"; done
    done
    pw=$(cut -d' ' -f1 "$work/peer.runs" | median)
    pc=$(cut -d' ' -f2 "$work/peer.runs" | median)
    pm=$(cut -d' ' -f3 "$work/peer.runs" | sort -n | tail -1)
    awk -v d="$set_name" -v t="$t" -v w="$pw" -v c="$pc" -v m="$pm" \
      'BEGIN { printf "%-8s %-5s %2d %9.2f %9.2f %7s %7s %6s %8.0f %8s\n", d, "bcf", t, w, c, "1", "1", "-", m / 1024, "-" }'
    for c in $callers; do
      w=$(cut -d' ' -f1 "$work/$c.runs" | median)
      cpu=$(cut -d' ' -f2 "$work/$c.runs" | median)
      m=$(cut -d' ' -f3 "$work/$c.runs" | sort -n | tail -1)
      # shellcheck disable=SC2046
      busy=$(python3 bench/thread_busy.py "$t" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
        $(caller_args "$c") "$work/busy.vcf.gz" | sed -n 's/.*busy \([0-9.]*\)%.*/\1%/p')
      share="-"
      [ "${PERF:-1}" = 0 ] || ! command -v perf >/dev/null || share=$(malloc_share "$c" "$data" "$t")
      awk -v d="$set_name" -v n="$c" -v t="$t" -v w="$w" -v c="$cpu" -v pw="$pw" -v pc="$pc" -v b="$busy" -v m="$m" -v s="$share" \
        'BEGIN { printf "%-8s %-5s %2d %9.2f %9.2f %7.2f %7.2f %6s %8.0f %8s\n", d, n, t, w, c, w / pw, c / pc, b, m / 1024, s }'
    done
  done
done
