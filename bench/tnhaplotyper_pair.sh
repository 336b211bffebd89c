#!/bin/bash
# Accuracy and whole-run timing of TNhaplotyper on a simulated tumour/normal
# pair (scripts/simulate-tumor-normal.sh), side by side with TNhaplotyper2,
# TNsnv, the naive joint pileup call of scripts/naive-somatic.sh and the
# freebayes baseline of scripts/freebayes-somatic.sh, all scored by scripts/score-somatic.py --pass-only against the simulation's
# truth:
#
#   - recall per designed allele fraction for SNVs and indels, PASS calls,
#     precision and PASS calls at germline truth sites, for TNhaplotyper
#     (pair with --dbsnp, and tumour only), TNhaplotyper2, TNsnv, naive and
#     freebayes;
#   - TNhaplotyper's records per FILTER value;
#   - its validity: REF mismatches of `bcftools norm -c e`, records removed
#     by `bcftools norm -d exact`;
#   - the largest difference between its tumour FORMAT AF at SNVs and
#     alt / (ref + alt) of `bcftools mpileup -a AD -B -x -Q 0 -q 20`;
#   - the wall time and peak memory of every run at THREADS (single runs:
#     quote paired-run ratios for speed claims).
#
# Usage: bench/tnhaplotyper_pair.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam, somatic.vcf.gz, germline.vcf.gz and
# dbsnp.vcf.gz of the simulation (default: made in a temporary folder from
# REF, default the shipped data/ref.fa; for the reference of a benchmark set
# of bench/inputs.sh give its pair).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-$here/data/ref.fa}
threads=${4:-$(at_most 8)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$pair" ]; then
  pair=$work/pair
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --threads "$(at_most 2)" >/dev/null
fi
cat "$pair"/*.bam >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

samples=(--tumor_sample TUMOR --normal_sample NORMAL)
inputs=(-r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam")
echo "== runs at $threads threads (wall time, peak memory)"
timed tnhap "$driver" -t "$threads" "${inputs[@]}" --algo TNhaplotyper "${samples[@]}" \
  --dbsnp "$pair/dbsnp.vcf.gz" "$work/tnhap.vcf.gz"
timed tnhap_tonly "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" --algo TNhaplotyper --tumor_sample TUMOR \
  "$work/tonly.vcf.gz"
timed tnhap2 "$driver" -t "$threads" "${inputs[@]}" --algo TNhaplotyper2 "${samples[@]}" "$work/tnhap2.vcf.gz"
timed tnsnv "$driver" -t "$threads" "${inputs[@]}" --algo TNsnv "${samples[@]}" "$work/tnsnv.vcf.gz"
timed naive bash "$here/scripts/naive-somatic.sh" "$ref" "$pair/tumor.bam" "$pair/normal.bam" "$work/naive.vcf.gz"
timed freebayes bash "$here/scripts/freebayes-somatic.sh" -j "$threads" "$ref" "$pair/tumor.bam" "$pair/normal.bam" \
  "$work/freebayes.vcf.gz"
awk -v a="$t_tnhap" -v b="$t_tnhap2" -v n="$t_naive" 'BEGIN {
  printf "TNhaplotyper / TNhaplotyper2: %.2fx; TNhaplotyper / naive pipeline: %.2fx\n", a / b, a / n }'

for run in tnhap tonly tnhap2 tnsnv naive freebayes; do
  python3 "$here/scripts/score-somatic.py" --pass-only "$ref" "$pair/somatic.vcf.gz" "$pair/germline.vcf.gz" \
    "$work/$run.vcf.gz" >"$work/$run.score"
done

echo
echo "== TNhaplotyper records per FILTER"
bcftools query -f '%FILTER\n' "$work/tnhap.vcf.gz" | sort | uniq -c | sort -rn

echo
echo "== validity"
mismatch=$(bcftools norm -c e -f "$ref" "$work/tnhap.vcf.gz" -Ov -o /dev/null 2>&1 | grep -c "REF_MISMATCH\|does not match" || true)
before=$(bcftools view -H "$work/tnhap.vcf.gz" | wc -l)
after=$(bcftools norm -d exact "$work/tnhap.vcf.gz" 2>/dev/null | grep -vc '^#' || true)
echo "REF mismatches: $mismatch; records $before, after norm -d exact $after"

# Tumour AF at SNV records against the pileup's alt / (ref + alt).
bcftools query -i 'strlen(REF)=1 && strlen(ALT)=1' -f '%CHROM\t%POS\t%REF\t%ALT\t[%AF\t]\n' -s TUMOR \
  "$work/tnhap.vcf.gz" >"$work/af.tsv"
python3 "$here/bench/somatic_scores.py" af "$work/af.tsv" "$ref" "$pair/tumor.bam" 20

echo
python3 "$here/bench/somatic_scores.py" table "$work" tnhap:TNhaplotyper "tonly:TNhaplotyper tumour only" \
  tnhap2:TNhaplotyper2 tnsnv:TNsnv naive:naive freebayes:freebayes
