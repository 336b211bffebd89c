#!/bin/bash
# Whole-run timing of TNsnv against the peer's pileup on one simulated
# tumour/normal pair: TNsnv with the two depth tracks at one thread, against
# `bcftools mpileup -a AD` of both BAMs (one thread), then TNsnv at eight
# threads (at most JOBS, bench/jobs.sh). Prints wall times, the ratios (peer
# / ours: above 1 means faster) and peak memory.
#
# Usage: bench/tnsnv_vs_mpileup.sh [DRIVER] [PAIR_DIR] [REF]
# PAIR_DIR holds tumor.bam and normal.bam of scripts/simulate-tumor-normal.sh
# (default: made in a temporary folder from REF, default the bacterial
# benchmark set's ref.fa: bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
many=$(at_most 8)

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
. "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input bacterial)/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$pair" ]; then
  pair=$work/pair
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --threads "$(at_most 4)" >/dev/null
fi
cat "$pair/tumor.bam" "$pair/normal.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

timed mpileup bcftools mpileup -a AD -f "$ref" "$pair/tumor.bam" "$pair/normal.bam" -o "$work/out.bcf"
timed tnsnv_t1 "$driver" -t 1 -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo TNsnv \
  --tumor_sample TUMOR --normal_sample NORMAL --tumor_depth_out "$work/td1.wig" \
  --normal_depth_out "$work/nd1.wig" "$work/out1.vcf.gz"
timed tnsnv_t8 "$driver" -t "$many" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo TNsnv \
  --tumor_sample TUMOR --normal_sample NORMAL --tumor_depth_out "$work/td8.wig" \
  --normal_depth_out "$work/nd8.wig" "$work/out8.vcf.gz"
cmp -s "$work/td1.wig" "$work/td8.wig" || { echo "depth tracks differ between thread counts" >&2; exit 1; }
awk -v p="$t_mpileup" -v a="$t_tnsnv_t1" -v b="$t_tnsnv_t8" -v m="$many" \
  'BEGIN { printf "ratio mpileup / TNsnv -t 1: %.2f\nratio mpileup / TNsnv -t %d: %.2f\n", p / a, m, p / b }'
