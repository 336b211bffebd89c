#!/bin/bash
# Whole-run timing of TNhaplotyper2 on one simulated tumour/normal pair, at
# one thread and at THREADS threads, beside TNsnv at one thread on the same
# pair, with the calls of both scored against the simulation's truth
# (scripts/score-somatic.py). Prints wall times, peak memory, the speed-up of
# the threads and the precision lines; fails when the calls differ between
# the thread counts.
#
# Usage: bench/tnhaplotyper2_pair.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam, somatic.vcf.gz and germline.vcf.gz of
# scripts/simulate-tumor-normal.sh (default: made in a temporary folder from
# REF, default data/ref.fa of the shared data set).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-/work/shared/data/ref.fa}
threads=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$pair" ]; then
  pair=$work/pair
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --threads 2 >/dev/null
fi
cat "$pair/tumor.bam" "$pair/normal.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

pairargs=(-r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam")
samples=(--tumor_sample TUMOR --normal_sample NORMAL)
timed tnsnv_t1 "$driver" -t 1 "${pairargs[@]}" --algo TNsnv "${samples[@]}" "$work/snv.vcf.gz"
timed tnhap2_t1 "$driver" -t 1 "${pairargs[@]}" --algo TNhaplotyper2 "${samples[@]}" "$work/hap1.vcf.gz"
timed tnhap2_tn "$driver" -t "$threads" "${pairargs[@]}" --algo TNhaplotyper2 "${samples[@]}" "$work/hapn.vcf.gz"
cmp -s <(bcftools view -H "$work/hap1.vcf.gz") <(bcftools view -H "$work/hapn.vcf.gz") ||
  { echo "calls differ between thread counts" >&2; exit 1; }
awk -v a="$t_tnhap2_t1" -v b="$t_tnhap2_tn" -v n="$threads" \
  'BEGIN { printf "TNhaplotyper2 speed-up at %d threads: %.2f\n", n, a / b }'
score() { python3 "$here/scripts/score-somatic.py" "$ref" "$pair/somatic.vcf.gz" "$pair/germline.vcf.gz" "$1"; }
echo "TNsnv: $(score "$work/snv.vcf.gz" | grep '^calls' | tr '\n' ' ')"
echo "TNhaplotyper2:"
score "$work/hap1.vcf.gz"
