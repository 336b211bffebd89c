#!/bin/bash
# Timing of TNcnv's heterozygous-site counting against the peer's pileup of
# the same targets: one `samtools mpileup -l` pass per sample (the two passes
# one after the other, one thread each), then TNcnv at one and at eight
# threads (at most JOBS, bench/jobs.sh). The traversal ("execute") and the modelling after it ("done",
# the algorithm's finish) are read from the driver's profile report and
# printed apart, with the ratios of the pileup time to the traversal time
# (above 1 means the traversal is faster) and peak memory.
#
# Usage: bench/tncnv_vs_mpileup.sh [DRIVER] [SIM_DIR]
# SIM_DIR holds the output of tests/data/cnv/simulate.sh (ref.fa,
# targets.bed, n1.bam .. n12.bam, tumor.bam, normal.bam); default: the large
# set (--large), made in a temporary folder. The tumour's copy-ratio inputs
# (tangent table and segments) come from a CNV panel and call made here and
# not timed.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
many=$(at_most 8)

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
sim=${2:-}

# An unknown algorithm's help is empty, so the usage text is what tells.
usage=$("$driver" --help algo TNcnv 2>&1 || true)
if [[ $usage != *"Usage for TNcnv"* ]]; then
  echo "tncnv_vs_mpileup: '$driver --help algo TNcnv' failed: this driver has no TNcnv algorithm, nothing to time" >&2
  exit 2
fi
command -v samtools >/dev/null || { echo "tncnv_vs_mpileup: samtools not found (scripts/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$sim" ]; then
  sim=$work/sim
  "$here/tests/data/cnv/simulate.sh" "$sim" --large --bwa --threads "$(at_most 4)" >/dev/null
fi
ref=$sim/ref.fa
targets=$sim/targets.bed
sample_of() {  # the SM of a BAM's first read group
  samtools view -H "$1" | awk -F'\t' '$1 == "@RG" { for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) { print substr($i, 4); exit } }'
}
tumor_sample=$(sample_of "$sim/tumor.bam")
normal_sample=$(sample_of "$sim/normal.bam")

# Copy-ratio inputs of the tumour: a panel of the normals, then the call.
normals=()
for bam in "$sim"/n*.bam; do normals+=(-i "$bam"); done
"$driver" -t "$many" -r "$ref" "${normals[@]}" --algo CNV --target "$targets" --create_pon "$work/pon.h5" 2>"$work/pon.err" ||
  { cat "$work/pon.err" >&2; exit 1; }
"$driver" -t "$many" -r "$ref" -i "$sim/tumor.bam" --algo CNV --pon "$work/pon.h5" "$work/calls.seg" 2>"$work/call.err" ||
  { cat "$work/call.err" >&2; exit 1; }
cat "$sim/tumor.bam" "$sim/normal.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

# The real seconds of one counter of the driver's profile report.
counter() {  # label, counter name
  awk -v n="$2:" '$1 == n { for (i = 1; i < NF; ++i) if ($(i + 1) == "real") print $i }' "$work/$1.err" | tail -1
}

pileup="samtools mpileup -B -x -A -d 0 -q 30 -Q 20 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -l $targets -f $ref"
timed mpileup_tumor $pileup "$sim/tumor.bam"
timed mpileup_normal $pileup "$sim/normal.bam"
t_mpileup=$(echo "$t_mpileup_tumor + $t_mpileup_normal" | bc -l)

for t in 1 "$many"; do
  timed "tncnv_t$t" "$driver" -t "$t" -r "$ref" -i "$sim/tumor.bam" -i "$sim/normal.bam" --interval "$targets" \
    --algo TNcnv --tumor_sample "$tumor_sample" --normal_sample "$normal_sample" \
    --tan_normal "$work/calls.seg.tn.tsv" --cnv "$work/calls.seg" "$work/out$t"
  eval "x_$t=\$(counter tncnv_t$t execute)"
  eval "f_$t=\$(counter tncnv_t$t done)"
  eval "printf '  traversal (execute) %8s s, finish (done) %8s s\n' \"\$x_$t\" \"\$f_$t\""
done
for f in _normal.het _tumor.het .seg .af.param .cr.param; do
  cmp -s "$work/out1$f" "$work/out$many$f" || { echo "out$f differs between -t 1 and -t $many" >&2; exit 1; }
done
printf 'het sites: %d normal, %d tumour\n' "$(($(wc -l <"$work/out1_normal.het") - 1))" \
  "$(wc -l <"$work/out1_tumor.het")"
eval "x_many=\$x_$many"
awk -v p="$t_mpileup" -v a="$x_1" -v b="$x_many" -v m="$many" \
  'BEGIN { printf "ratio mpileup (both samples) / traversal -t 1: %.2f\nratio mpileup (both samples) / traversal -t %d: %.2f\n", p / a, m, p / b }'
