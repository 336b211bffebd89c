#!/bin/bash
# Ondrisk's small-variant calls on a simulated tumour/normal pair
# (scripts/simulate-tumor-normal.sh), side by side with TNhaplotyper,
# TNhaplotyper2, TNsnv, the naive joint pileup call of
# scripts/naive-somatic.sh and the freebayes baseline of
# scripts/freebayes-somatic.sh, all scored by scripts/score-somatic.py
# --pass-only against the simulation's truth:
#
#   - recall per designed allele fraction for SNVs and indels, PASS calls,
#     precision and PASS calls at germline truth sites, for Ondrisk (pair
#     with --dbsnp/--cosmic/--pon, and tumour only) and the others;
#   - Ondrisk's records per FILTER value (pair and tumour only);
#   - validity: bcftools view warnings, REF mismatches of `bcftools norm -c e`,
#     CHROM:POS:REF:ALT seen twice, tabix;
#   - known sites: at positions with one record, ID against
#     `bcftools annotate -a dbsnp.vcf.gz -c ID` (exact allele matches), and
#     records starting at a pon.vcf.gz site without panel_of_normals;
#   - tumour FORMAT AF at clean SNVs (PASS) against alt / (ref + alt) of
#     `bcftools mpileup -a AD -B -x`;
#   - the wall time and peak memory of every run at THREADS (single runs:
#     quote paired-run ratios for speed claims).
#
# Usage: bench/ondrisk_calls.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam, somatic.vcf.gz, germline.vcf.gz,
# dbsnp.vcf.gz, cosmic.vcf.gz and pon.vcf.gz of the simulation (default:
# made in a temporary folder from REF, default the reference of the bacterial
# benchmark set of bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
threads=${4:-$(at_most 8)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair
cat "$pair"/*.bam >/dev/null  # warm the page cache
. "$here/bench/timed.sh"

samples=(--tumor_sample TUMOR --normal_sample NORMAL)
inputs=(-r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam")
known=(--dbsnp "$pair/dbsnp.vcf.gz" --cosmic "$pair/cosmic.vcf.gz" --pon "$pair/pon.vcf.gz")
echo "== runs at $threads threads (wall time, peak memory)"
timed ondrisk "$driver" -t "$threads" "${inputs[@]}" --algo Ondrisk "${samples[@]}" --disable_detector sv \
  "${known[@]}" "$work/ondrisk.vcf.gz"
timed ondrisk_tonly "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" --algo Ondrisk --tumor_sample TUMOR \
  --disable_detector sv "${known[@]}" "$work/tonly.vcf.gz"
timed tnhap "$driver" -t "$threads" "${inputs[@]}" --algo TNhaplotyper "${samples[@]}" \
  --dbsnp "$pair/dbsnp.vcf.gz" "$work/tnhap.vcf.gz"
timed tnhap2 "$driver" -t "$threads" "${inputs[@]}" --algo TNhaplotyper2 "${samples[@]}" "$work/tnhap2.vcf.gz"
timed tnsnv "$driver" -t "$threads" "${inputs[@]}" --algo TNsnv "${samples[@]}" "$work/tnsnv.vcf.gz"
timed naive bash "$here/scripts/naive-somatic.sh" "$ref" "$pair/tumor.bam" "$pair/normal.bam" "$work/naive.vcf.gz"
timed freebayes bash "$here/scripts/freebayes-somatic.sh" -j "$threads" "$ref" "$pair/tumor.bam" "$pair/normal.bam" \
  "$work/freebayes.vcf.gz"
awk -v o="$t_ondrisk" -v a="$t_tnhap" -v b="$t_tnhap2" -v n="$t_naive" -v f="$t_freebayes" 'BEGIN {
  printf "Ondrisk / TNhaplotyper: %.2fx; / TNhaplotyper2: %.2fx; / naive: %.2fx; / freebayes: %.2fx\n",
    o / a, o / b, o / n, o / f }'

for run in ondrisk tonly tnhap tnhap2 tnsnv naive freebayes; do
  python3 "$here/scripts/score-somatic.py" --pass-only "$ref" "$pair/somatic.vcf.gz" "$pair/germline.vcf.gz" \
    "$work/$run.vcf.gz" >"$work/$run.score"
done

for run in ondrisk tonly; do
  echo
  echo "== Ondrisk ($run) records per FILTER"
  bcftools query -f '%FILTER\n' "$work/$run.vcf.gz" | sort | uniq -c | sort -rn
done

echo
echo "== validity (pair)"
out=$work/ondrisk.vcf.gz
warnings=$(bcftools view "$out" 2>&1 >/dev/null | wc -l)
mismatch=$(bcftools norm -c e -f "$ref" "$out" -Ov -o /dev/null 2>&1 | grep -c "REF_MISMATCH\|does not match" || true)
twice=$(bcftools query -f '%CHROM:%POS:%REF:%ALT\n' "$out" | sort | uniq -d | wc -l)
tabix -f -p vcf "$out" && indexed=yes || indexed=no
echo "bcftools view warnings: $warnings; REF mismatches: $mismatch; CHROM:POS:REF:ALT twice: $twice; tabix: $indexed"

echo
echo "== known sites (pair)"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%ID\n' "$out" >"$work/ids.tsv"
bcftools annotate -x ID -a "$pair/dbsnp.vcf.gz" -c ID "$out" | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%ID\n' \
  >"$work/annotated.tsv"
bcftools query -f '%CHROM\t%POS\n' "$pair/pon.vcf.gz" >"$work/pon.sites"
bcftools query -f '%CHROM\t%POS\t%FILTER\n' "$out" >"$work/filters.tsv"
python3 - "$work" <<'PY'
import collections
import sys
w = sys.argv[1]
rows = lambda n: [l.rstrip('\n').split('\t') for l in open('%s/%s' % (w, n))]
ours, theirs = rows('ids.tsv'), rows('annotated.tsv')
per_pos = collections.Counter((r[0], r[1]) for r in ours)
single = [(a, b) for a, b in zip(ours, theirs) if per_pos[(a[0], a[1])] == 1]
agree = sum(1 for a, b in single if a[4] == b[4])
with_id = sum(1 for a, b in single if b[4] != '.')
print('dbSNP ID at %d single-record positions: %d agree with bcftools annotate (%d carry an ID there)'
      % (len(single), agree, with_id))
pon = set((r[0], r[1]) for r in rows('pon.sites'))
at_pon = [r for r in rows('filters.tsv') if (r[0], r[1]) in pon]
missing = [r for r in at_pon if 'panel_of_normals' not in r[2].split(';')]
print('records starting at a panel site: %d, without panel_of_normals: %d' % (len(at_pon), len(missing)))
PY

echo
echo "== tumour AF at PASS SNVs against bcftools mpileup -a AD -B -x (Q 0, q 20)"
bcftools query -i 'FILTER="PASS" && strlen(REF)=1 && strlen(ALT)=1' -f '%CHROM\t%POS\t%REF\t%ALT\t[%AF\t]\n' \
  -s TUMOR "$out" >"$work/af.tsv"
python3 "$here/bench/somatic_scores.py" af "$work/af.tsv" "$ref" "$pair/tumor.bam" 20

echo
python3 "$here/bench/somatic_scores.py" table "$work" ondrisk:Ondrisk "tonly:Ondrisk tumour only" \
  tnhap:TNhaplotyper tnhap2:TNhaplotyper2 tnsnv:TNsnv naive:naive freebayes:freebayes
