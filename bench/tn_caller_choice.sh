#!/bin/bash
# The README's "which caller" figures: the four tumour-normal callers on one
# simulated pair, each filtered as the README says, scored against the
# simulation's truth (scripts/score-somatic.py --pass-only --small-only:
# precision of the kept records, recall of every somatic SNV and indel, and
# of the SNVs alone for TNsnv, which calls nothing else):
#   - ContaminationAssessment on the tumour: the estimate passed on;
#   - TNsnv, FILTER PASS, with --contamination_frac set to the estimate;
#   - TNhaplotyper and Ondrisk, FILTER PASS, without and with
#     --tumor_contamination_frac set to the estimate;
#   - TNhaplotyper2 (with the estimate): every record, INFO/TLOD >= 6.3,
#     INFO/TLOD >= 10, and FILTER PASS after TNModelApply with a model that
#     TNModelTrain made from the calls of a second pair (another seed) and
#     that pair's truth.
# Each run's wall time at THREADS is printed too (single runs: a rough guide,
# not a speed comparison).
#
# Usage: bench/tn_caller_choice.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# REF: default the ref.fa of the human bench input (bench/inputs.sh).
# PAIR_DIR: default DATA/tn-pair-<name of REF's folder>, DATA being the
#   folder of the bench inputs (bench_data_dir); the pair (tumour 60x with 2% of
#   another person's reads, normal 30x) is made there on first use by
#   scripts/simulate-tumor-normal.sh --tumor-contaminant 0.02, and the
#   training pair beside it in PAIR_DIR-train (seed 12). TN_PAIR_OPTIONS
#   replaces "--tumor-contaminant 0.02" (for example with
#   "--tumor-contaminant 0.02 --gg-error 0.01" for a sequencer that misreads
#   the base after GG); the default PAIR_DIR then ends with those options.
# THREADS: default JOBS (bench/jobs.sh: every processor unless set).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "${1:-$here/build/driver}")
pair=${2:-}
ref=${3:-}
threads=${4:-$JOBS}
source "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input human)/ref.fa
ref=$(realpath "$ref")
options=${TN_PAIR_OPTIONS:---tumor-contaminant 0.02}
if [ -z "$pair" ]; then
  pair=$(bench_data_dir)/tn-pair-$(basename "$(dirname "$ref")")
  [ "$options" = "--tumor-contaminant 0.02" ] || pair=$pair$(echo " $options" | tr -s ' -' '_')
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

simulate() {  # outdir seed
  [ -f "$1/tumor.bam" ] && return
  echo "simulating a pair into $1 (seed $2, $options)"
  # shellcheck disable=SC2086
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$1" -s "$2" $options --threads "$threads" >/dev/null
}
simulate "$pair" 11
simulate "$pair-train" 12
cat "$pair"/*.bam "$pair-train"/*.bam >/dev/null  # warm the page cache

. "$here/bench/timed.sh"
samples=(--tumor_sample TUMOR --normal_sample NORMAL)
test=(-r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo)
train=(-r "$ref" -i "$pair-train/tumor.bam" -i "$pair-train/normal.bam" --algo)
estimate() {  # pair dir: the tumour's contamination as a fraction
  "$driver" -t "$threads" -r "$ref" -i "$1/tumor.bam" --algo ContaminationAssessment --pop_vcf "$1/pop.vcf.gz" \
    --genotype_vcf "$1/gt.vcf.gz" - 2>/dev/null | awk 'NR == 2 { printf "%.4f", $4 / 100 }'
}

echo "== runs at $threads threads"
timed contamination "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" --algo ContaminationAssessment \
  --pop_vcf "$pair/pop.vcf.gz" --genotype_vcf "$pair/gt.vcf.gz" "$work/contamination.txt"
frac=$(awk 'NR == 2 { printf "%.4f", $4 / 100 }' "$work/contamination.txt")
timed tnsnv "$driver" -t "$threads" "${test[@]}" TNsnv "${samples[@]}" --contamination_frac "$frac" \
  "$work/tnsnv.vcf.gz"
timed tnhaplotyper "$driver" -t "$threads" "${test[@]}" TNhaplotyper "${samples[@]}" "$work/tnhap.vcf.gz"
timed tnhaplotyper_frac "$driver" -t "$threads" "${test[@]}" TNhaplotyper "${samples[@]}" \
  --tumor_contamination_frac "$frac" "$work/tnhap_frac.vcf.gz"
timed ondrisk "$driver" -t "$threads" "${test[@]}" Ondrisk "${samples[@]}" "$work/ondrisk.vcf.gz"
timed ondrisk_frac "$driver" -t "$threads" "${test[@]}" Ondrisk "${samples[@]}" \
  --tumor_contamination_frac "$frac" "$work/ondrisk_frac.vcf.gz"
timed tnhaplotyper2 "$driver" -t "$threads" "${test[@]}" TNhaplotyper2 "${samples[@]}" \
  --tumor_contamination_frac "$frac" "$work/tnhap2.vcf.gz"
# The model: TNhaplotyper2's calls of the training pair against its truth.
timed tnhaplotyper2_train "$driver" -t "$threads" "${train[@]}" TNhaplotyper2 "${samples[@]}" \
  --tumor_contamination_frac "$(estimate "$pair-train")" "$work/train.vcf.gz"
cat >"$work/params.json" <<EOF
{"TruthVCF": "$pair-train/somatic.vcf.gz", "InputVCF": "$work/train.vcf.gz", "Model_Params_File": "$work/tn.model",
 "Features": "TLOD,NLOD,ECNT,P_GERMLINE,AF<1>,MBQ<1>,MMQ<1>,MPOS<1>"}
EOF
timed tnmodeltrain "$driver" -t "$threads" -r "$ref" --algo TNModelTrain -p "$work/params.json"
timed tnmodelapply "$driver" -t "$threads" -r "$ref" --algo TNModelApply -m "$work/tn.model" \
  -v "$work/tnhap2.vcf.gz" "$work/tnhap2_ml.vcf.gz"
for tlod in 6.3 10; do
  bcftools view -i "INFO/TLOD >= $tlod" -Oz -o "$work/tnhap2_tlod$tlod.vcf.gz" "$work/tnhap2.vcf.gz"
done

echo
echo "== contamination estimate (pair: $options): $frac"
echo
echo "== kept records against the truth (small variants)"
echo "| caller | kept | records | precision | recall | SNV recall | indel recall |"
echo "|---|---|---|---|---|---|---|"
row() {  # caller kept vcf
  python3 "$here/scripts/score-somatic.py" --pass-only --small-only --summary "$ref" "$pair/somatic.vcf.gz" \
    "$pair/germline.vcf.gz" "$3" |
    awk -F'\t' -v c="$1" -v k="$2" '$1 == "summary" {
      printf "| %s | %s | %d | %.2f | %.2f | %.2f | %.2f |\n", c, k, $3, $5, $7, $9, $11 }'
}
row TNsnv "PASS, estimate" "$work/tnsnv.vcf.gz"
row TNhaplotyper "PASS" "$work/tnhap.vcf.gz"
row TNhaplotyper "PASS, estimate" "$work/tnhap_frac.vcf.gz"
row Ondrisk "PASS" "$work/ondrisk.vcf.gz"
row Ondrisk "PASS, estimate" "$work/ondrisk_frac.vcf.gz"
row TNhaplotyper2 "every record, estimate" "$work/tnhap2.vcf.gz"
row TNhaplotyper2 "TLOD >= 6.3, estimate" "$work/tnhap2_tlod6.3.vcf.gz"
row TNhaplotyper2 "TLOD >= 10, estimate" "$work/tnhap2_tlod10.vcf.gz"
row TNhaplotyper2 "TNModelApply PASS, estimate" "$work/tnhap2_ml.vcf.gz"
echo
echo "structural-variant records of Ondrisk (left out above): $(bcftools view -H -V snps,indels,mnps \
  "$work/ondrisk.vcf.gz" | wc -l)"
