#!/bin/bash
# The locus stage of Ondrisk's small-variant caller where almost nothing is
# active: a normal sample against itself (normal.bam relabelled TUMOR with
# samtools addreplacerg, against normal.bam), against samtools mpileup
# -B -Q 16 -q 20 over the same two BAMs, at one thread. Runs the pair of
# commands PAIRS times (default 5), alternating, and prints the median wall
# and CPU time of each and the ratio of the medians.
#
# Usage: bench/ondrisk_loci.sh [DRIVER] [PAIR_DIR] [REF] [PAIRS]
# PAIR_DIR holds normal.bam of scripts/simulate-tumor-normal.sh (default:
# simulated in a temporary folder on REF). REF defaults to the reference of
# the bacterial benchmark set (bench/inputs.sh, made on first use).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
pairs=${4:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair
normal=$pair/normal.bam
samtools addreplacerg -r "ID:tumor\tSM:TUMOR" -o "$work/tumor.bam" "$normal"
samtools index "$work/tumor.bam"
cat "$work/tumor.bam" "$normal" >/dev/null  # warm the page cache

# One run of each, alternating; wall and CPU seconds appended to LABEL.times.
run() {
  local label=$1; shift
  /usr/bin/time -f "%e %U %S" -a -o "$work/$label.times" "$@" >/dev/null 2>"$work/$label.err" ||
    { cat "$work/$label.err" >&2; exit 1; }
}
for _ in $(seq "$pairs"); do
  run ondrisk "$driver" -t 1 -r "$ref" -i "$work/tumor.bam" -i "$normal" --algo Ondrisk --tumor_sample TUMOR \
    --normal_sample NORMAL --disable_detector sv "$work/out.vcf.gz"
  run mpileup samtools mpileup -B -Q 16 -q 20 -f "$ref" "$work/tumor.bam" "$normal"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for label in ondrisk mpileup; do
  wall=$(awk '{ print $1 }' "$work/$label.times" | median)
  cpu=$(awk '{ print $2 + $3 }' "$work/$label.times" | median)
  printf '%-8s median wall %8.2f s  CPU %8.2f s  (%d runs)\n' "$label" "$wall" "$cpu" "$pairs"
  eval "w_$label=$wall"
done
awk -v a="$w_ondrisk" -v b="$w_mpileup" 'BEGIN { printf "Ondrisk locus stage / mpileup, wall: %.2f\n", a / b }'
