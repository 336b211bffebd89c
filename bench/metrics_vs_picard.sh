#!/bin/bash
# Times the metric algorithms in one driver run against the peer's metric
# programs on the same input, at 1 thread and at all threads, and reports
# the wall-clock ratios (peer time / our time: above 1 means faster) and the
# peak resident memory of each run (GNU time, one run each).
#
# Usage: bench/metrics_vs_picard.sh [DRIVER] [DATA_DIR] [THREADS]
# DATA_DIR holds ref.fa, sample.bam and truth.vcf.gz (default: the
# bacterial benchmark set of bench/inputs.sh, made on first use). ONLY=WORD
# runs only the comparisons whose label contains WORD. The last comparison
# runs every metric algorithm in one driver pass against the sum of the
# peer's programs for the same tables.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

. bench/inputs.sh
driver=$(realpath "${1:-build/driver}")
data=${2:-}
[ -n "$data" ] || data=$(bench_input bacterial)
data=$(realpath "$data")
threads=${3:-$JOBS}
picard=$(realpath scripts/metrics/picard.sh)
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine not found" >&2; exit 1; }
for f in ref.fa sample.bam truth.vcf.gz; do [ -f "$data/$f" ] || { echo "missing $data/$f" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$data/ref.fa
bam=$data/sample.bam
cat "$bam" "$ref" > /dev/null

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

report() {  # label peer_time peer_kib our_time our_kib
  local ratio
  ratio=$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.2f", a / b }')
  printf "%-40s peer %7.2fs %6d MiB  ours %7.2fs %6d MiB  ratio %s\n" "$1" "$2" $(($3 / 1024)) "$4" $(($5 / 1024)) \
    "$ratio"
}

# One comparison: a label, the driver's --algo arguments, then "--" and one
# or more peer runs separated by "--" (their times and peaks are summed and
# maxed). Each driver run is made at 1 thread and at all threads.
compare() {
  local label=$1
  shift
  if [ -n "${ONLY:-}" ] && [[ "$label" != *"$ONLY"* ]]; then return; fi
  local algos=()
  while [ "$1" != "--" ]; do algos+=("$1"); shift; done
  shift
  local p_time=0 p_mem=0 run=() t m
  while [ $# -gt 0 ]; do
    run=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do run+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    read -r t m < <(measure "$picard" "${run[@]}")
    p_time=$(awk -v a="$p_time" -v b="$t" 'BEGIN { print a + b }')
    [ "$m" -gt "$p_mem" ] && p_mem=$m
  done
  for t in 1 "$threads"; do
    read -r o_time o_mem < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" "${algos[@]}")
    report "$label, -t $t" "$p_time" "$p_mem" "$o_time" "$o_mem"
  done
}

echo "input: $bam ($(du -m "$bam" | cut -f1) MB), threads: 1 and $threads"
w=$work
compare "quality and base metrics" \
  --algo QualityYield "$w/qy.txt" --algo MeanQualityByCycle "$w/mq.txt" --algo QualDistribution "$w/qd.txt" \
  --algo BaseDistributionByCycle "$w/bd.txt" -- \
  CollectMultipleMetrics I="$bam" O="$w/p" R="$ref" PROGRAM=null PROGRAM=CollectQualityYieldMetrics \
  PROGRAM=MeanQualityByCycle PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle
compare "alignment, insert size, GC bias" \
  --algo AlignmentStat "$w/aln.txt" --algo InsertSizeMetricAlgo "$w/is.txt" \
  --algo GCBias --summary "$w/gcs.txt" "$w/gc.txt" -- \
  CollectMultipleMetrics I="$bam" O="$w/p" R="$ref" PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics \
  PROGRAM=CollectInsertSizeMetrics PROGRAM=CollectGcBiasMetrics
compare "whole-genome coverage" --algo WgsMetricsAlgo "$w/wgs.txt" -- \
  CollectWgsMetrics I="$bam" R="$ref" O="$w/p_wgs.txt"

# Capture targets: a 200-base target every 5 kb of every contig, baits 100
# bases wider on each side.
if [ -z "${ONLY:-}" ] || [[ "hybrid selection" == *"$ONLY"* ]]; then
awk 'BEGIN{OFS="\t"} {for (b = 1000; b + 1300 < $2; b += 5000) print $1, b, b + 200}' "$ref.fai" > "$w/t.bed"
awk 'BEGIN{OFS="\t"} {print $1, $2 - 100, $3 + 100}' "$w/t.bed" > "$w/b.bed"
"$picard" CreateSequenceDictionary R="$ref" O="$w/ref.dict"
"$picard" BedToIntervalList I="$w/t.bed" SD="$w/ref.dict" O="$w/t.interval_list"
"$picard" BedToIntervalList I="$w/b.bed" SD="$w/ref.dict" O="$w/b.interval_list"
compare "hybrid selection ($(wc -l < "$w/t.bed") targets)" \
  --algo HsMetricAlgo --targets_list "$w/t.interval_list" --baits_list "$w/b.interval_list" "$w/hs.txt" -- \
  CollectHsMetrics I="$bam" R="$ref" TARGET_INTERVALS="$w/t.interval_list" BAIT_INTERVALS="$w/b.interval_list" \
  O="$w/p_hs.txt"
fi

# Depth of coverage per locus against samtools depth -a (the peer writes
# the per-locus table only); with --omit_base_output only the summaries.
if [ -z "${ONLY:-}" ] || [[ "coverage per locus" == *"$ONLY"* ]]; then
  for t in 1 "$threads"; do
    read -r s_time s_mem < <(measure samtools depth -a -@ "$t" -o "$w/sd.txt" "$bam")
    read -r o_time o_mem < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" --algo CoverageMetrics "$w/cov")
    report "coverage per locus, -t $t" "$s_time" "$s_mem" "$o_time" "$o_mem"
    read -r o_time o_mem < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" --algo CoverageMetrics \
                             --omit_base_output "$w/cov")
    report "coverage, summaries only, -t $t" "$s_time" "$s_mem" "$o_time" "$o_mem"
  done
fi

# Every metric algorithm in one pass at all threads, against the peer's
# programs for the same tables run one after the other.
if [ -z "${ONLY:-}" ] || [[ "all metrics in one pass" == *"$ONLY"* ]]; then
  [ -f "$w/t.interval_list" ] || {
    awk 'BEGIN{OFS="\t"} {for (b = 1000; b + 1300 < $2; b += 5000) print $1, b, b + 200}' "$ref.fai" > "$w/t.bed"
    awk 'BEGIN{OFS="\t"} {print $1, $2 - 100, $3 + 100}' "$w/t.bed" > "$w/b.bed"
    "$picard" CreateSequenceDictionary R="$ref" O="$w/ref.dict"
    "$picard" BedToIntervalList I="$w/t.bed" SD="$w/ref.dict" O="$w/t.interval_list"
    "$picard" BedToIntervalList I="$w/b.bed" SD="$w/ref.dict" O="$w/b.interval_list"
  }
  bcftools mpileup -a AD -f "$ref" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$w/calls.vcf.gz" 2>/dev/null
  tabix -p vcf "$w/calls.vcf.gz"
  python3 scripts/metrics/make_dbsnp.py "$ref" "$data/truth.vcf.gz" "$w/calls.vcf.gz" "$w/dbsnp.vcf"
  bgzip -f "$w/dbsnp.vcf" && tabix -p vcf "$w/dbsnp.vcf.gz"
  compare "all metrics in one pass" \
    --algo QualityYield "$w/qy.txt" --algo MeanQualityByCycle "$w/mq.txt" --algo QualDistribution "$w/qd.txt" \
    --algo BaseDistributionByCycle "$w/bd.txt" --algo AlignmentStat "$w/aln.txt" \
    --algo InsertSizeMetricAlgo "$w/is.txt" --algo GCBias --summary "$w/gcs.txt" "$w/gc.txt" \
    --algo WgsMetricsAlgo "$w/wgs.txt" \
    --algo HsMetricAlgo --targets_list "$w/t.interval_list" --baits_list "$w/b.interval_list" "$w/hs.txt" \
    --algo CoverageMetrics --omit_base_output "$w/cov" \
    --algo CollectVCMetrics -v "$w/calls.vcf.gz" -d "$w/dbsnp.vcf.gz" "$w/vc" \
    --algo SequenceArtifactMetricsAlgo --dbsnp "$w/dbsnp.vcf.gz" "$w/art" -- \
    CollectMultipleMetrics I="$bam" O="$w/p" R="$ref" DB_SNP="$w/dbsnp.vcf.gz" PROGRAM=null \
    PROGRAM=CollectQualityYieldMetrics PROGRAM=MeanQualityByCycle PROGRAM=QualityScoreDistribution \
    PROGRAM=CollectBaseDistributionByCycle PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=CollectInsertSizeMetrics \
    PROGRAM=CollectGcBiasMetrics PROGRAM=CollectSequencingArtifactMetrics -- \
    CollectWgsMetrics I="$bam" R="$ref" O="$w/p_wgs.txt" -- \
    CollectHsMetrics I="$bam" R="$ref" TARGET_INTERVALS="$w/t.interval_list" BAIT_INTERVALS="$w/b.interval_list" \
    O="$w/p_hs.txt" -- \
    CollectVariantCallingMetrics I="$w/calls.vcf.gz" DBSNP="$w/dbsnp.vcf.gz" SD="$w/ref.dict" O="$w/p_vc"
fi
