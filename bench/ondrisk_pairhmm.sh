#!/bin/bash
# Ondrisk's pair-HMM on deep regions: a tumour/normal pair simulated by
# scripts/simulate-tumor-normal.sh over the first LENGTH bases (default
# 30000) of REF's first contig, tumour at DEPTH (default 1000x: some 2000
# clips a region, two to thirty haplotypes, so that many regions exceed the
# 12,800 cells of a pair-HMM chunk), normal at 30x. After one run of each
# that is not counted (page cache, allocator, frequency), runs -t 1 and -t 2
# PAIRS times (default 11), the -t 2 run first in every other pair so that a
# drift of the machine's speed favours neither, and prints:
#
#   the median wall time of each and the median of the pairs' ratios;
#   the -t 1 runs in their modes: on a shared machine a -t 1 run takes
#   either about its usual time or some 25% longer, with as much more CPU
#   time (the same work on a slower core), so the sorted wall times are cut
#   where they jump by more than 10% and each mode shows its median wall
#   time, mean CPU time and count;
#   the regions and the chunks of their matrices (regions above the chunk
#   size split into pool tasks), from the haplotype BAM and the "pairhmm"
#   counter's calls;
#   pair-HMM cells per second: the matrix cells of the run (haplotypes x
#   clips of every called region, from its haplotype BAM) over the time
#   summed under the "pairhmm" counter, at -t 1;
#   the time the -t 2 runs' pool threads slept ("idle" counter, median);
#   the peak resident memory of the -t 2 runs (median).
#
# Usage: bench/ondrisk_pairhmm.sh [DRIVER] [REF] [LENGTH] [DEPTH] [PAIRS]
# REF defaults to the reference of the bacterial benchmark set
# (bench/inputs.sh, made on first use). DEPTH 200 gives the peak memory at
# 200x.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
ref=${2:-}
length=${3:-30000}
depth=${4:-1000}
pairs=${5:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
contig=$(head -1 "$ref.fai" | cut -f1)
samtools faidx "$ref" "$contig:1-$length" | sed "1s/.*/>$contig/" >"$work/ref.fa"
samtools faidx "$work/ref.fa"
bash "$here/scripts/simulate-tumor-normal.sh" -r "$work/ref.fa" -o "$work/pair" --tumor-depth "$depth" \
  --normal-depth 30 --threads 2 >/dev/null
cat "$work/pair/tumor.bam" "$work/pair/normal.bam" >/dev/null  # warm the page cache

run() {  # threads
  /usr/bin/time -f "%e %M %U %S" -a -o "$work/t$1.times" "$driver" -t "$1" -r "$work/ref.fa" -i "$work/pair/tumor.bam" \
    -i "$work/pair/normal.bam" --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv \
    --bam_output "$work/h$1.bam" "$work/o$1.vcf.gz" >/dev/null 2>"$work/t$1.err"
}
run 1
run 2
rm -f "$work/t1.times" "$work/t2.times"
for i in $(seq "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    run 1
    run 2
  else
    run 2
    run 1
  fi
  awk '$1 == "idle:" { print $8 }' "$work/t2.err" >>"$work/t2.idle"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
w1=$(cut -d' ' -f1 "$work/t1.times" | median)
w2=$(cut -d' ' -f1 "$work/t2.times" | median)
ratio=$(paste -d' ' <(cut -d' ' -f1 "$work/t1.times") <(cut -d' ' -f1 "$work/t2.times") | awk '{ print $1 / $2 }' | median)
mem=$(cut -d' ' -f2 "$work/t2.times" | median)
# "2.31 s (CPU 2.27 s) x8, 2.95 s (CPU 2.90 s) x3": each mode's median wall
# time, mean CPU time and run count.
modes=$(awk '{ print $1, $3 + $4 }' "$work/t1.times" | sort -g | awk '
  function close_mode() {
    printf "%s%.2f s (CPU %.2f s) x%d", sep, (n % 2) ? w[(n + 1) / 2] : (w[n / 2] + w[n / 2 + 1]) / 2, cpu / n, n
    sep = ", "
  }
  NR > 1 && $1 > 1.1 * last { close_mode(); n = 0; cpu = 0 }
  { w[++n] = $1; cpu += $2; last = $1 }
  END { if (n) close_mode(); print "" }')
idle=$(median <"$work/t2.idle")
chunk=12800
read -r regions split cells < <(samtools view "$work/h1.bam" | awk -v chunk="$chunk" '{
  for (i = 12; i <= NF; ++i) if (substr($i, 1, 5) == "ZH:Z:") { zh = substr($i, 6); break }
  region = substr(zh, 1, index(zh, "_H") - 1)
  if ($1 == "HAPLOTYPE") haps[region]++; else reads[region]++
} END { for (r in reads) { ++n; c = reads[r] * haps[r]; if (c > chunk) ++s; t += c } print n + 0, s + 0, t + 0 }')
read -r calls hmm < <(awk '$1 == "pairhmm:" { print $2, $8 }' "$work/t1.err")
echo "deep pair: $contig:1-$length, tumour ${depth}x, normal 30x; $pairs paired runs, medians"
echo "wall -t 1: $w1 s; -t 2: $w2 s; ratio (median of the pairs): $(awk -v r="$ratio" 'BEGIN { printf "%.2f", r }')"
echo "-t 1 modes: $modes"
echo "regions: $regions, $split above $chunk cells; pair-HMM chunks (regions' inline runs and pool tasks): $calls"
echo "pair-HMM: $cells cells in ${hmm} s: $(awk -v c="$cells" -v s="$hmm" 'BEGIN { printf "%.3g", c / s }') cells/s"
echo "pool threads asleep (-t 2): $idle s"
echo "peak memory (-t 2): $((mem / 1024)) MB"
