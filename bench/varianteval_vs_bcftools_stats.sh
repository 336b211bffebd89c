#!/usr/bin/env bash
# Times VariantEvaluator over a call set against a comparison set, one
# thread, against `bcftools stats` of the same call set (and of the call set
# with the comparison set), and prints the times and ratios of one run.
#   bench/varianteval_vs_bcftools_stats.sh DRIVER REF.fa CALLS.vcf.gz TRUTH.vcf.gz [WORKDIR]
set -euo pipefail
driver=$1
ref=$2
calls=$3
truth=$4
work=${5:-$(mktemp -d)}
now() { date +%s.%N; }
start=$(now)
"$driver" -t 1 -r "$ref" --algo VariantEvaluator --eval "$calls" --name truth --comp "$truth" \
  "$work/report.txt" > /dev/null 2>&1
eval_s=$(echo "$(now) - $start" | bc)
start=$(now)
bcftools stats "$calls" > "$work/stats.txt"
stats_s=$(echo "$(now) - $start" | bc)
start=$(now)
bcftools stats "$calls" "$truth" > "$work/stats2.txt"
stats2_s=$(echo "$(now) - $start" | bc)
printf 'VariantEvaluator -t 1: %.3f s\nbcftools stats calls: %.3f s\nbcftools stats calls truth: %.3f s\n' \
  "$eval_s" "$stats_s" "$stats2_s"
awk -v a="$eval_s" -v b="$stats_s" -v c="$stats2_s" \
  'BEGIN { printf "VariantEvaluator / bcftools stats calls: %.2f\nVariantEvaluator / bcftools stats calls truth: %.2f\n", a / b, a / c }'
