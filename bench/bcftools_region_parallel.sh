#!/bin/bash
# Runs "bcftools mpileup -f ref.fa -a AD,DP | bcftools call CALL_OPTIONS"
# region-parallel: the genome cut into PIECES pieces of equal length (in
# reference order), one pipeline per piece at once, then "bcftools concat"
# into OUT.vcf.gz. Prints "SECONDS KIB": the wall-clock time of the whole and
# the peak memory summed over the pieces. Used by the Haplotyper benches.
#
# Usage: bench/bcftools_region_parallel.sh DATA_DIR PIECES OUT.vcf.gz CALL_OPTIONS...
set -euo pipefail
data=$1
pieces=$2
out=$3
shift 3
call=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v n="$pieces" '{ len[NR] = $2; name[NR] = $1; total += $2 } END {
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
       bcftools call ${call[*]} -Oz -o '$work/peer$k.vcf.gz' 2>/dev/null" ) &
done
wait
bcftools concat -Oz -o "$out" $(ls "$work"/peer[0-9]*.vcf.gz | sort -V) 2>/dev/null
seconds=$(echo "$(date +%s.%N) - $start" | bc)
kib=$(cat "$work"/peer*.time | awk '{ s += $1 } END { print s }')
echo "$seconds $kib"
