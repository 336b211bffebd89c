#!/bin/bash
# Whole-run timing of ContaminationAssessment against the peer's pileup of
# the same sites, one thread each, on a simulated mixture: prints wall times,
# the ratio (peer / ours: above 1 means faster) and the estimate.
#
# Usage: bench/contamination_vs_mpileup.sh [DRIVER] [MIX_DIR] [REF]
# MIX_DIR holds mix.bam, pop.vcf.gz and gt.vcf.gz of
# `scripts/simulate-tumor-normal.sh --contamination F` (default: a 5 % mixture
# made in a temporary folder from REF, default the bacterial benchmark set's
# ref.fa: bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
mix=${2:-}
ref=${3:-}
. "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input bacterial)/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$mix" ]; then
  mix=$work/mix
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$mix" --contamination 0.05 --depth 30 --threads "$(at_most 4)" >/dev/null
fi
bcftools view -i 'GT="AA"' "$mix/gt.vcf.gz" -Oz -o "$work/sites.vcf.gz" && tabix -p vcf "$work/sites.vcf.gz"
cat "$mix/mix.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

timed mpileup bcftools mpileup -a AD -R "$work/sites.vcf.gz" -f "$ref" "$mix/mix.bam" -o "$work/out.bcf"
timed ours "$driver" -t 1 -r "$ref" -i "$mix/mix.bam" --algo ContaminationAssessment --pop_vcf "$mix/pop.vcf.gz" \
  --genotype_vcf "$mix/gt.vcf.gz" "$work/out.txt"
tail -n +2 "$work/out.txt"
awk -v p="$t_mpileup" -v a="$t_ours" 'BEGIN { printf "ratio mpileup / ContaminationAssessment: %.2f\n", p / a }'
