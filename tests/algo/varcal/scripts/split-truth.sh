#!/usr/bin/env bash
# Splits a truth VCF into two halves by alternating records: the odd records
# (1st, 3rd, ...) go to OUTDIR/train.vcf.gz, the even ones to
# OUTDIR/heldout.vcf.gz, both bgzipped and tabix-indexed.
#   split-truth.sh truth.vcf.gz OUTDIR
set -euo pipefail
truth=$1
out=$2
mkdir -p "$out"
bcftools view -h "$truth" > "$out/header.txt"
for half in train heldout; do cp "$out/header.txt" "$out/$half.vcf"; done
bcftools view -H "$truth" | awk -v t="$out/train.vcf" -v h="$out/heldout.vcf" '{ print >> (NR % 2 ? t : h) }'
for half in train heldout; do
  bgzip -f "$out/$half.vcf"
  tabix -f -p vcf "$out/$half.vcf.gz"
done
rm -f "$out/header.txt"
