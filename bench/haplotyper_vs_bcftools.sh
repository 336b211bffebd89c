#!/bin/bash
# Times the Haplotyper at all threads against "bcftools mpileup -f ref.fa |
# bcftools call -mv" run region-parallel over as many pieces as threads (the
# genome cut into pieces of equal length, then "bcftools concat"), and
# scores both with score-vcf.py (and freebayes, single-threaded, for
# reference). Prints the wall-clock ratio (bcftools time / ours: above 1
# means faster) and peak memory (ours; bcftools' summed over its pieces).
#
# Usage: bench/haplotyper_vs_bcftools.sh [DATA_DIR] [DRIVER] [THREADS] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa(.fai), sample.bam(.bai), truth.vcf.gz and
#   confident.bed (data/ or the make-large.sh output). FREEBAYES=0 skips
#   freebayes.
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$(nproc)}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
options=("$@")
score=${SCORE:-/work/shared/tools/score-vcf.py}
[ -f "$score" ] || score=../shared/tools/score-vcf.py
for tool in bcftools python3; do command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/time -f "%e %M" -o "$work/ours.time" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
  --algo Haplotyper "${options[@]}" "$work/ours.vcf.gz" >/dev/null 2>"$work/ours.err" || { cat "$work/ours.err" >&2; exit 1; }
read -r ours_time ours_mem < "$work/ours.time"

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
       bcftools call -mv -Oz -o '$work/peer$k.vcf.gz' 2>/dev/null" ) &
done
wait
bcftools concat -Oz -o "$work/peer.vcf.gz" $(ls "$work"/peer[0-9]*.vcf.gz | sort -V) 2>/dev/null
peer_time=$(echo "$(date +%s.%N) - $start" | bc)
peer_mem=$(cat "$work"/peer*.time | awk '{ s += $1 } END { print s }')

awk -v a="$peer_time" -v b="$ours_time" -v m="$ours_mem" -v pm="$peer_mem" -v t="$threads" \
  'BEGIN { printf "threads %d: Haplotyper %.2fs %d MiB, bcftools %.2fs %d MiB (summed), ratio %.2f\n", t, b, m / 1024, a, pm / 1024, a / b }'
python3 "$score" "$data/truth.vcf.gz" "$work/ours.vcf.gz" "$data/ref.fa" --regions "$data/confident.bed" --label Haplotyper
python3 "$score" "$data/truth.vcf.gz" "$work/peer.vcf.gz" "$data/ref.fa" --regions "$data/confident.bed" --label bcftools | tail -n +2
if [ "${FREEBAYES:-1}" != 0 ] && command -v freebayes >/dev/null; then
  freebayes -f "$data/ref.fa" "$data/sample.bam" > "$work/fb.vcf" 2>/dev/null
  python3 "$score" "$data/truth.vcf.gz" "$work/fb.vcf" "$data/ref.fa" --regions "$data/confident.bed" --label freebayes | tail -n +2
fi
