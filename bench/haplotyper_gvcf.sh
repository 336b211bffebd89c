#!/bin/bash
# Times the Haplotyper's gVCF mode against its VCF mode and against
# "bcftools mpileup -a AD,DP | bcftools call -m -g 0" (a gVCF of its own) run
# region-parallel over as many pieces as threads, then "bcftools concat".
# Prints the wall-clock times, peak memory and the ratios (other / gVCF mode:
# above 1 means the gVCF mode is faster).
#
# Usage: bench/haplotyper_gvcf.sh [DATA_DIR] [DRIVER] [THREADS]
#   DATA_DIR holds ref.fa(.fai) and sample.bam(.bai) (data/ or
#   a benchmark set of bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$JOBS}
command -v bcftools >/dev/null || { echo "bcftools not found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

timed() {  # timed NAME COMMAND...: wall seconds and peak KiB into $work/NAME.time
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err" || { cat "$work/$name.err" >&2; exit 1; }
}
timed gvcf "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper --emit_mode gvcf "$work/g.vcf.gz"
timed vcf "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper "$work/v.vcf.gz"
read -r gvcf_time gvcf_mem < "$work/gvcf.time"
read -r vcf_time vcf_mem < "$work/vcf.time"

read -r peer_time peer_mem < <(bench/bcftools_region_parallel.sh "$data" "$threads" "$work/peer.vcf.gz" -m -g 0)

awk -v g="$gvcf_time" -v gm="$gvcf_mem" -v v="$vcf_time" -v vm="$vcf_mem" -v p="$peer_time" -v pm="$peer_mem" \
  -v t="$threads" 'BEGIN {
  printf "threads %d: gVCF mode %.2fs %d MiB, VCF mode %.2fs %d MiB, bcftools -g 0 %.2fs %d MiB (summed)\n",
    t, g, gm / 1024, v, vm / 1024, p, pm / 1024
  printf "ratios: VCF mode / gVCF mode %.2f, bcftools / gVCF mode %.2f\n", v / g, p / g }'
