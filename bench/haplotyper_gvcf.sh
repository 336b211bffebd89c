#!/bin/bash
# Times the Haplotyper's gVCF mode against its VCF mode and against
# "bcftools mpileup -a AD,DP | bcftools call -m -g 0" (a gVCF of its own) run
# region-parallel over as many pieces as threads, then "bcftools concat".
# Prints the wall-clock times, peak memory and the ratios (other / gVCF mode:
# above 1 means the gVCF mode is faster).
#
# Usage: bench/haplotyper_gvcf.sh [DATA_DIR] [DRIVER] [THREADS]
#   DATA_DIR holds ref.fa(.fai) and sample.bam(.bai) (data/ or the
#   make-large.sh output).
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$(nproc)}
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

# Pieces of equal length over the genome, in reference order.
awk -v n="$threads" '{ len[NR] = $2; name[NR] = $1; total += $2 } END {
  piece = int((total + n - 1) / n); left = piece; k = 0
  for (i = 1; i <= NR; i++) {
    b = 1
    while (b <= len[i]) {
      e = b + left - 1; if (e > len[i]) e = len[i]
      printf "%s\t%s:%d-%d\n", k, name[i], b, e
      left -= e - b + 1; b = e + 1
      if (left == 0) { k++; left = piece }
    }
  }
}' "$data/ref.fa.fai" > "$work/pieces.txt"
start=$(date +%s.%N)
for k in $(cut -f1 "$work/pieces.txt" | sort -nu); do
  regions=$(awk -v k="$k" '$1 == k { printf "%s%s", sep, $2; sep = "," }' "$work/pieces.txt")
  ( /usr/bin/time -f "%M" -o "$work/peer$k.time" bash -c \
      "bcftools mpileup -r '$regions' -f '$data/ref.fa' -a AD,DP '$data/sample.bam' 2>/dev/null |
       bcftools call -m -g 0 -Oz -o '$work/peer$k.vcf.gz' 2>/dev/null" ) &
done
wait
bcftools concat -Oz -o "$work/peer.vcf.gz" $(ls "$work"/peer[0-9]*.vcf.gz | sort -V) 2>/dev/null
peer_time=$(echo "$(date +%s.%N) - $start" | bc)
peer_mem=$(cat "$work"/peer*.time | awk '{ s += $1 } END { print s }')

awk -v g="$gvcf_time" -v gm="$gvcf_mem" -v v="$vcf_time" -v vm="$vcf_mem" -v p="$peer_time" -v pm="$peer_mem" \
  -v t="$threads" 'BEGIN {
  printf "threads %d: gVCF mode %.2fs %d MiB, VCF mode %.2fs %d MiB, bcftools -g 0 %.2fs %d MiB (summed)\n",
    t, g, gm / 1024, v, vm / 1024, p, pm / 1024
  printf "ratios: VCF mode / gVCF mode %.2f, bcftools / gVCF mode %.2f\n", v / g, p / g }'
