#!/bin/bash
# The Haplotyper's gVCF mode against its VCF mode with the same driver:
# PAIRS paired runs (VCF, then gVCF, in turn), then the medians of the wall
# time, the CPU time (user + system), the peak memory and of the per-pair
# gVCF / VCF ratios, and the ratios of each mode's fastest run. With a
# second driver (BASE) each pair runs both drivers' two modes, and the
# medians of ours / base are printed too.
#
# Usage: bench/gvcf_vcf_ratio.sh [DATA_DIR] [DRIVER] [THREADS] [BASE_DRIVER]
#   DATA_DIR holds ref.fa(.fai) and sample.bam(.bai). By default the human
#   benchmark set of bench/inputs.sh (made on first use), its duplicates
#   marked first by LocusCollector and Dedup as a user would.
# Environment: PAIRS (5), CPUS (a taskset list, e.g. 2-7; none by default).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-}
driver=$(realpath "${2:-build/driver}")
threads=${3:-$(at_most 8)}
base=${4:+$(realpath "$4")}
pairs=${PAIRS:-5}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bam=$data/sample.bam
if [ -z "$data" ]; then
  . bench/inputs.sh
  data=$(bench_input human)
  bam=$work/dedup.bam
  bench_mark_duplicates "$driver" "$threads" "$data/sample.bam" "$bam"
fi

run() {  # run LABEL DRIVER MODE: appends "wall cpu peakKiB" to $work/LABEL
  local label=$1 drv=$2 mode=$3
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "${pin[@]}" "$drv" -t "$threads" -r "$data/ref.fa" \
    -i "$bam" --algo Haplotyper --emit_mode "$mode" "$work/out.vcf.gz" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%s %.2f %d\n", $1, $2 + $3, $4 }' "$work/t" >>"$work/$label"
}

echo "data $data, -t $threads, $pairs pairs${CPUS:+, CPUs $CPUS}, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < pairs; ++i)); do
  run vcf "$driver" variant
  run gvcf "$driver" gvcf
  if [ -n "$base" ]; then
    run base_vcf "$base" variant
    run base_gvcf "$base" gvcf
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1"; }
ratio() { paste "$work/$1" "$work/$2" | awk -v c="$3" -v n=3 '{ printf "%.4f\n", $c / $(c + n) }' | median; }
fastest() { col "$1" "$2" | sort -g | head -1; }
report() {  # report LABEL_VCF LABEL_GVCF NAME
  printf '%-6s VCF  wall %6.2f s  CPU %6.2f s  peak %6.1f MiB\n' "$3" "$(col "$1" 1 | median)" \
    "$(col "$1" 2 | median)" "$(echo "$(col "$1" 3 | median) / 1024" | bc -l)"
  printf '%-6s gVCF wall %6.2f s  CPU %6.2f s  peak %6.1f MiB\n' "$3" "$(col "$2" 1 | median)" \
    "$(col "$2" 2 | median)" "$(echo "$(col "$2" 3 | median) / 1024" | bc -l)"
  printf '%-6s gVCF / VCF (median of pairs): wall %.2f  CPU %.2f\n' "$3" "$(ratio "$2" "$1" 1)" "$(ratio "$2" "$1" 2)"
  # On a host whose speed drifts, the fastest run of each mode is the one
  # least slowed by others; their ratio is a second view of the same figure.
  printf '%-6s gVCF / VCF (fastest runs):    wall %.2f  CPU %.2f\n' "$3" \
    "$(echo "$(fastest "$2" 1) / $(fastest "$1" 1)" | bc -l)" "$(echo "$(fastest "$2" 2) / $(fastest "$1" 2)" | bc -l)"
}
report vcf gvcf ours
if [ -n "$base" ]; then
  report base_vcf base_gvcf base
  printf 'ours / base (median of pairs): gVCF wall %.2f  CPU %.2f; VCF wall %.2f  CPU %.2f\n' \
    "$(ratio gvcf base_gvcf 1)" "$(ratio gvcf base_gvcf 2)" "$(ratio vcf base_vcf 1)" "$(ratio vcf base_vcf 2)"
fi
