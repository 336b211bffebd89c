#!/bin/bash
# Times a whole "Ondrisk" run (small variants, evidence collection, the
# structural-variant stage with realignment by bwa mem, the final merge) on
# a simulated tumour-normal pair with structural variants, and puts its
# parts next to peers on the same inputs:
#   - the structural-variant stage (profile counter "sv_detect") next to
#     `delly call` (+ `delly filter -f somatic`) and `lumpyexpress`;
#   - the final merge (profile counter "sv_output") next to
#     `bcftools concat -a` + `tabix` over the same two files (the run's
#     kept small-variant and structural-variant VCFs);
# with wall and CPU ratios and peak memory (/usr/bin/time). The four run in
# turn PAIRS times (Ondrisk, delly, lumpyexpress, concat + tabix, then again):
# each figure is the median of its runs and each ratio the median of the
# ratios taken within a round, so that a drift of the machine's speed moves
# both sides of a ratio alike. Then scores the
# output: scripts/score-sv.py against the structural-variant truth, and
# scripts/score-somatic.py against the SNVs and indels of the truth (somatic
# ones with allele fraction 0.5, the tumour being half normal), next to
# delly's and lumpy's structural-variant scores and, for the small variants,
# TNhaplotyper, scripts/naive-somatic.sh and scripts/freebayes-somatic.sh.
#
#   bench/ondrisk_sv.sh BUILD_DIR [REF.fa] [THREADS] [SET_DIR] [PAIRS]
#
# REF defaults to the 5.7 Mb reference of the bacterial benchmark set
# (bench/inputs.sh, made on first use); THREADS to JOBS (bench/jobs.sh:
# every processor unless set); the pair (30x normal, 60x tumour, ten events of each type
# over three size bins, somatic SNVs and indels) is simulated once into
# SET_DIR (default /tmp/ondrisk-sv-bench); PAIRS defaults to 5. BENCH_WORK=DIR
# keeps the outputs (those of the last round).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
build=$1
ref=${2:-}
threads=${3:-$JOBS}
set_dir=${4:-/tmp/ondrisk-sv-bench}
pairs=${5:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input bacterial)/ref.fa
. "$here/bench/sv_set.sh"
sv_set "$set_dir" "$ref" bins
ref=$set_dir/ref.fa
sv_work "${BENCH_WORK:-}"
# The real seconds of a profile counter in a run's log.
counter() { awk -v n="$2:" '$1 == n {for (i = 2; i < NF; ++i) if ($(i + 1) == "real") print $i}' "$tmp/$1.log"; }

round() {  # number
  rm -f "$tmp"/out.vcf.gz_*
  t ondrisk "$build/driver" -t "$threads" -r "$ref" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" \
    --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --sv_map_cmd "$here/scripts/sv-map-bwa.sh" \
    --sv_mask_ext 1000 --keep_tmp_output "$tmp/out.vcf.gz"
  small=$(ls "$tmp"/out.vcf.gz_pre_*.vcf.gz)
  svs=$(ls "$tmp"/out.vcf.gz_sv_*.vcf.gz)
  printf '%s\t%s\t%s\n' "$1" "$(counter ondrisk sv_detect)" "$(counter ondrisk sv_output)" >>"$tmp/counters"

  sv_peers "$set_dir" "$ref" "$threads"

  # The final merge's peer: the same two files joined and indexed.
  bcftools view -f PASS,. -Oz -o "$tmp/svpass.vcf.gz" "$svs" && tabix -f "$tmp/svpass.vcf.gz"
  t concat_tabix sh -c "bcftools concat -a -Oz -o '$tmp/concat.vcf.gz' '$small' '$tmp/svpass.vcf.gz' && \
    tabix -f -p vcf '$tmp/concat.vcf.gz'"
}
rm -f "$tmp/counters"
for i in $(seq "$pairs"); do round "$i"; done

printf 'run\twall_s\tuser_s\tsys_s\tpeak_KB (medians of %d runs)\n' "$pairs"
# Rows of times are in round order: the n-th row of a label is round n's.
awk -F'\t' -v pairs="$pairs" '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function col(label, c,   i, a) { for (i = 1; i <= pairs; ++i) a[i] = v[label, i, c]; return median(a, pairs) }
  function ratio(num, den,   i, a) { for (i = 1; i <= pairs; ++i) a[i] = num[i] / den[i]; return median(a, pairs) }
  FILENAME ~ /counters$/ { detect[$1] = $2; output[$1] = $3; next }
  { k = ++seen[$1]; for (c = 2; c <= 5; ++c) v[$1, k, c] = $c; if (k == 1) order[++labels] = $1 }
  END {
    for (l = 1; l <= labels; ++l)
      printf "%s\t%.2f\t%.2f\t%.2f\t%d\n", order[l], col(order[l], 2), col(order[l], 3), col(order[l], 4), col(order[l], 5)
    for (i = 1; i <= pairs; ++i) {
      dw[i] = v["delly_call", i, 2] + v["delly_filter", i, 2]
      dm[i] = v["delly_call", i, 5] > v["delly_filter", i, 5] ? v["delly_call", i, 5] : v["delly_filter", i, 5]
      ow[i] = v["ondrisk", i, 2]; om[i] = v["ondrisk", i, 5]
      lw[i] = v["lumpyexpress", i, 2]; lm[i] = v["lumpyexpress", i, 5]; cw[i] = v["concat_tabix", i, 2]
      d[i] = detect[i]; o[i] = output[i]; dd[i] = d[i]; oo[i] = o[i]
    }
    printf "Ondrisk profile (medians): sv_detect %.3f s real, sv_output %.3f s real\n", median(dd, pairs), median(oo, pairs)
    printf "SV stage / delly call+filter: wall %.2f\n", ratio(d, dw)
    printf "SV stage / lumpyexpress: wall %.2f\n", ratio(d, lw)
    printf "whole Ondrisk run / delly: wall %.2f, peak memory %.2f; / lumpyexpress: wall %.2f, peak memory %.2f\n",
      ratio(ow, dw), ratio(om, dm), ratio(ow, lw), ratio(om, lm)
    printf "final merge / bcftools concat -a + tabix: wall %.3f\n", ratio(o, cw)
  }' "$tmp/counters" "$tmp/times"

# The same records as the peers' join (the masked small variants aside).
echo "records: ours $(zcat "$tmp/out.vcf.gz" | grep -vc '^#'), concat $(zcat "$tmp/concat.vcf.gz" | grep -vc '^#')"
echo "bcftools view on ours, standard error: [$(bcftools view "$tmp/out.vcf.gz" 2>&1 >/dev/null)]"

score() {  # label calls
  echo "== $1"
  python3 "$here/scripts/score-sv.py" "$set_dir/truth.vcf.gz" "$2"
}
score "Ondrisk" "$tmp/out.vcf.gz"
score "delly (somatic filter)" "$tmp/delly.bcf"
score "lumpyexpress (NORMAL SU 0)" "$tmp/lumpy.vcf"
# Small-variant truth: the somatic SNVs and indels with their expected
# allele fraction, the germline ones apart.
if [ -f "$set_dir/small.vcf.gz" ]; then
  for kind in somatic germline; do
    awk -v k="$kind" 'BEGIN {OFS = "\t"} /^##/ {print; next}
      /^#/ {print "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Expected allele fraction\">"; print; next}
      (k == "somatic") == ($8 == "SOMATIC") {if (k == "somatic") $8 = "SOMATIC;AF=0.5"; print}' \
      <(zcat "$set_dir/small.vcf.gz") | bgzip >"$tmp/$kind.vcf.gz"
    tabix -f -p vcf "$tmp/$kind.vcf.gz"
  done
  # Next to the small-variant peers of the tumour-normal bench scripts and
  # TNhaplotyper, on the same pair.
  "$build/driver" -t "$threads" -r "$ref" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --algo TNhaplotyper \
    --tumor_sample TUMOR --normal_sample NORMAL "$tmp/tnhap.vcf.gz" >/dev/null 2>"$tmp/tnhap.log"
  bash "$here/scripts/naive-somatic.sh" "$ref" "$set_dir/tumor.bam" "$set_dir/normal.bam" "$tmp/naive.vcf.gz"
  bash "$here/scripts/freebayes-somatic.sh" -j "$threads" "$ref" "$set_dir/tumor.bam" "$set_dir/normal.bam" \
    "$tmp/freebayes.vcf.gz"
  # Ondrisk's output holds its structural variants too: its small variants
  # are scored alone, as the peers' are.
  zcat "$tmp/out.vcf.gz" | awk '/^#/ || $8 !~ /(^|;)SVTYPE=/' | bgzip >"$tmp/ondrisk-small.vcf.gz"
  for run in "Ondrisk ondrisk-small" "TNhaplotyper tnhap" "naive-somatic.sh naive" "freebayes-somatic.sh freebayes"; do
    echo "== ${run% *} small variants (scripts/score-somatic.py --pass-only)"
    python3 "$here/scripts/score-somatic.py" --pass-only "$ref" "$tmp/somatic.vcf.gz" "$tmp/germline.vcf.gz" \
      "$tmp/${run##* }.vcf.gz"
  done
fi
