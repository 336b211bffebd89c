#!/bin/bash
# The somatic callers on one simulated tumour/normal pair with a contaminant
# and the after-GG miscall, scored against the simulation's truth: SNV
# precision, recall per designed allele fraction and the false calls by cause
# (bench/somatic_score.py), with wall time and peak memory, for
#   - ContaminationAssessment on the tumour (its estimate feeds the callers),
#     beside one `bcftools mpileup -R` over the same homozygous sites;
#   - TNsnv PASS calls at one and at THREADS threads (the calls must agree),
#     with the default contamination fraction, with the estimate, and with
#     --min_strand_bias_power 0.5 and 1.5 times the estimate; what each of
#     its filters does (bench/tnsnv_filter_figures.py);
#   - TNhaplotyper2 raw (every record) and filtered at TLOD >= 6.3;
#   - the naive joint pileup call of both samples (scripts/naive-somatic.sh).
#
# Usage: bench/somatic_vs_peers.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR: scripts/simulate-tumor-normal.sh -r REF --tumor-contaminant 0.02
#   --gg-error 0.01 --somatic-share 0.3, made there when absent or
#   incomplete (default: human-tn in the folder of the benchmark sets,
#   bench/inputs.sh, when REF is the default too; else a temporary folder);
#   REF default the human benchmark set's ref.fa (5 Mb of chromosome 20,
#   made on first use). THREADS default 8 (at most JOBS, bench/jobs.sh). Set SKIP_TNHAP2=1 to leave
#   TNhaplotyper2 out (it takes about ten minutes on this pair).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
threads=${4:-$(at_most 8)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/inputs.sh"
if [ -z "$ref" ]; then
  ref=$(bench_input human)/ref.fa
  # The pair on the default reference is simulated once and kept for later runs.
  [ -n "$pair" ] || pair=$(bench_data_dir)/human-tn
fi
[ -n "$pair" ] || pair=$work/pair
# The simulation keeps its work folder in the output until it ends.
if [ ! -f "$pair/tumor.bam" ] || [ -d "$pair/work" ]; then
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --tumor-contaminant 0.02 --gg-error 0.01 \
    --somatic-share 0.3 --threads "$(at_most 4)" >/dev/null
fi
cat "$pair/tumor.bam" "$pair/normal.bam" >/dev/null  # warm the page cache

. "$here/bench/timed.sh"
score() { python3 "$here/bench/somatic_score.py" "$@"; }

echo "== run times and peak memory"
# The estimate from the patient's genotypes (phased, as the simulation
# writes them) at the population sites.
timed contamination_t1 "$driver" -t 1 -r "$ref" -i "$pair/tumor.bam" --algo ContaminationAssessment \
  --pop_vcf "$pair/pop.vcf.gz" --genotype_vcf "$pair/gt.vcf.gz" "$work/contamination.txt"
timed contamination_t$threads "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" --algo ContaminationAssessment \
  --pop_vcf "$pair/pop.vcf.gz" --genotype_vcf "$pair/gt.vcf.gz" "$work/contamination_n.txt"
cmp -s "$work/contamination.txt" "$work/contamination_n.txt" ||
  { echo "contamination estimates differ between thread counts" >&2; exit 1; }
bcftools view -i 'GT="AA"' "$pair/gt.vcf.gz" -Oz -o "$work/hom.vcf.gz" && tabix -p vcf "$work/hom.vcf.gz"
timed mpileup_hom_sites bcftools mpileup -a AD -R "$work/hom.vcf.gz" -f "$ref" "$pair/tumor.bam" -o "$work/hom.bcf"
frac=$(awk 'NR == 2 { printf "%.5f", $4 / 100 }' "$work/contamination.txt")
tuned=$(awk -v f="$frac" 'BEGIN { printf "%.5f", 1.5 * f }')

pairargs=(-r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam")
samples=(--tumor_sample TUMOR --normal_sample NORMAL)
timed tnsnv_t1 "$driver" -t 1 "${pairargs[@]}" --algo TNsnv "${samples[@]}" --contamination_frac "$frac" \
  --call_stats_out "$work/stats1.txt" "$work/snv1.vcf.gz"
timed tnsnv_t$threads "$driver" -t "$threads" "${pairargs[@]}" --algo TNsnv "${samples[@]}" \
  --contamination_frac "$frac" --call_stats_out "$work/stats.txt" "$work/snv.vcf.gz"
cmp -s <(bcftools view -H "$work/snv1.vcf.gz") <(bcftools view -H "$work/snv.vcf.gz") &&
  cmp -s "$work/stats1.txt" "$work/stats.txt" || { echo "TNsnv differs between thread counts" >&2; exit 1; }
timed tnsnv_default_frac "$driver" -t "$threads" "${pairargs[@]}" --algo TNsnv "${samples[@]}" \
  "$work/snv_default.vcf.gz"
# The strand test at a power this depth reaches, and the contamination test
# at 1.5 times the estimate.
timed tnsnv_tuned "$driver" -t "$threads" "${pairargs[@]}" --algo TNsnv "${samples[@]}" \
  --contamination_frac "$tuned" --min_strand_bias_power 0.5 "$work/snv_tuned.vcf.gz"
if [ -z "${SKIP_TNHAP2:-}" ]; then
  timed tnhaplotyper2_t$threads "$driver" -t "$threads" "${pairargs[@]}" --algo TNhaplotyper2 "${samples[@]}" \
    --tumor_contamination_frac "$frac" "$work/hap.vcf.gz"
fi
timed naive_bcftools bash "$here/scripts/naive-somatic.sh" "$ref" "$pair/tumor.bam" "$pair/normal.bam" \
  "$work/naive.vcf.gz"
awk -v p="$t_mpileup_hom_sites" -v a="$t_contamination_t1" \
  'BEGIN { printf "ContaminationAssessment -t 1 / mpileup -R over its sites: %.2f\n", a / p }'

echo
echo "== contamination estimate (truth: 2% of the tumour reads)"
tail -n +2 "$work/contamination.txt"

echo
echo "== SNV calls against the truth"
score --header --pass-only --label "TNsnv PASS, fraction $frac" "$pair" "$ref" "$work/snv.vcf.gz"
score --pass-only --label "TNsnv PASS, default 0.02" "$pair" "$ref" "$work/snv_default.vcf.gz"
score --pass-only --label "TNsnv PASS, $tuned, strand power 0.5" "$pair" "$ref" "$work/snv_tuned.vcf.gz"
if [ -z "${SKIP_TNHAP2:-}" ]; then
  score --label "TNhaplotyper2 raw" "$pair" "$ref" "$work/hap.vcf.gz"
  score --min-tlod 6.3 --label "TNhaplotyper2 TLOD>=6.3" "$pair" "$ref" "$work/hap.vcf.gz"
fi
score --label "naive bcftools" "$pair" "$ref" "$work/naive.vcf.gz"

echo
echo "== TNsnv filters (fraction $frac)"
python3 "$here/bench/tnsnv_filter_figures.py" "$pair" "$ref" "$work/stats.txt"
