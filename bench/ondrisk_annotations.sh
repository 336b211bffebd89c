#!/bin/bash
# Record-level checks of Ondrisk's annotations and syn levels on a simulated
# tumour/normal pair (scripts/simulate-tumor-normal.sh), through the checks
# of bench/ondrisk_annotations.py:
#
#   - the records carrying each annotation key, and no INFO or FORMAT value
#     nan or inf in any run below;
#   - FORMAT AD at clean SNVs (SNV records with no other record within 10
#     bases) against `bcftools mpileup -B -x -a AD -q 20 -Q 15`, and, at
#     those with no other truth variant within 300 bases (a lone SNV's
#     window), against the same base counts over the reads the caller can
#     select there (at least 30 bases within 20 bases of the site) and over
#     those of them without another mismatch of base quality >= 20 there
#     (the reads that pass the well-modelled test);
#   - PV2 (and at syn levels 3 and 4 PVLOWMQ2) recomputed from AFDP and ALTHC
#     with scipy.stats.fisher_exact (the one-sided tail away from the most
#     probable table), to the printed digits; PV and PVLOWMQ from AFDP and
#     the printed AF, up to the AF's rounding;
#   - INFO RU/RPA/STR against a repeat counter on the reference, and
#     str_contraction (a run with --filter_str_contraction 1) on exactly the
#     records whose RU is longer than one base and whose RPA drops by one;
#   - scripts/score-somatic.py --pass-only and the records per FILTER of the
#     default run and of the str_contraction run;
#   - syn levels: at 0 and 1 (syndbgmode=1) PV/PV2 with four decimals; at 2
#     and 3 (syndbgmode) every record PASS; at 4 (--syn_mode) at most one
#     filter per record; given mode (--given, the truth's somatic alleles)
#     keeps at levels 3 and 4 every record of level 1, with four p-values.
#
# Usage: bench/ondrisk_annotations.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam, somatic.vcf.gz, germline.vcf.gz,
# dbsnp.vcf.gz, cosmic.vcf.gz and pon.vcf.gz of the simulation (default:
# made in a temporary folder from REF, default the reference of the bacterial
# benchmark set of bench/inputs.sh).
# BENCH_WORK=DIR keeps the outputs there.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
threads=${4:-$(at_most 8)}
if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
. "$here/bench/tn_pair.sh"
tn_pair
. "$here/bench/timed.sh"
check() { /usr/bin/python3 "$here/bench/ondrisk_annotations.py" "$@"; }

run=("$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo Ondrisk
  --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv --dbsnp "$pair/dbsnp.vcf.gz"
  --cosmic "$pair/cosmic.vcf.gz" --pon "$pair/pon.vcf.gz")
given=(--given "$pair/somatic.vcf.gz")
echo "== runs at $threads threads"
timed l0 "${run[@]}" "$work/l0.vcf.gz"
for level in 1 2 3; do
  timed "l$level" env syndbgmode=$level "${run[@]}" "$work/l$level.vcf.gz"
done
timed l4 "${run[@]}" --syn_mode "$work/l4.vcf.gz"
for level in 1 3; do
  timed "given$level" env syndbgmode=$level "${run[@]}" "${given[@]}" "$work/given$level.vcf.gz"
done
timed given4 "${run[@]}" --syn_mode "${given[@]}" "$work/given4.vcf.gz"
timed str "${run[@]}" --filter_str_contraction 1 "$work/str.vcf.gz"
files=()
for r in l0 l1 l2 l3 l4 given1 given3 given4 str; do files+=("$work/$r.vcf.gz"); done

echo
echo "== records carrying each annotation (FORMAT: tumour/normal; default run)"
check keys "$work/l0.vcf.gz"

echo
echo "== nan or inf values"
check values "${files[@]}"

echo
echo "== AD against bcftools mpileup -B -x -a AD -q 20 -Q 15 at clean SNVs (default run)"
check ad "$work/l0.vcf.gz" "$ref" "$pair/tumor.bam" "$pair/normal.bam"
check ad-selected "$work/l0.vcf.gz" "$ref" "$pair/tumor.bam" "$pair/normal.bam" "$pair/somatic.vcf.gz" \
  "$pair/germline.vcf.gz"

echo
echo "== p-values against scipy.stats.fisher_exact"
check pvalues "${files[@]}"

echo
echo "== tandem repeats (default run)"
check repeats "$work/l0.vcf.gz" "$ref"
check str-filter "$work/str.vcf.gz"

echo
echo "== syn levels"
check syn "$work"

for r in l0 str; do
  echo
  echo "== $r: records per FILTER"
  bcftools query -f '%FILTER\n' "$work/$r.vcf.gz" | sort | uniq -c | sort -rn
  python3 "$here/scripts/score-somatic.py" --pass-only "$ref" "$pair/somatic.vcf.gz" "$pair/germline.vcf.gz" \
    "$work/$r.vcf.gz" >"$work/$r.score"
done
echo
python3 "$here/bench/somatic_scores.py" table "$work" l0:Ondrisk "str:Ondrisk --filter_str_contraction 1"
