#!/bin/bash
# The locus stage of TNhaplotyper alone (its regions are only recorded until
# the engine assembles them) against samtools mpileup over the same pair, at
# one thread: wall times, peak memory and their ratio from one run each.
#
# Usage: bench/tnhaplotyper_loci.sh [DRIVER] [PAIR_DIR] [REF]
# PAIR_DIR holds tumor.bam and normal.bam of scripts/simulate-tumor-normal.sh
# (default: simulated in a temporary folder on REF). REF defaults to the
# reference of the bacterial benchmark set (bench/inputs.sh, made on first
# use).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair
cat "$pair/tumor.bam" "$pair/normal.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

timed tnhaplotyper_loci "$driver" -t 1 -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo TNhaplotyper \
  --tumor_sample TUMOR --normal_sample NORMAL "$work/out.vcf.gz"
timed mpileup samtools mpileup -B -A -x -Q 11 -q 0 -f "$ref" "$pair/tumor.bam" "$pair/normal.bam"
awk -v a="$t_tnhaplotyper_loci" -v b="$t_mpileup" 'BEGIN { printf "locus stage / mpileup: %.2f\n", a / b }'
