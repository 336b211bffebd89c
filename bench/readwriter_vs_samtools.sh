#!/bin/bash
# Times "driver --algo ReadWriter" against "samtools view -b --write-index"
# on the same BAM at 1, 2, 4 and all threads, in paired runs that alternate
# the two (ours, samtools, ours, ...), so that a machine whose speed drifts
# moves both sides of a pair alike.
#
# For each thread count it prints the medians of our wall and CPU seconds
# (user + system), samtools' likewise, the median of the pairwise ratios
# ours / samtools (below 1 means we are faster or cheaper), our CPU
# utilisation, CPU seconds / (wall seconds x threads), which says how much
# of the time the threads we asked for were busy, and both peak memories.
# The outputs' records are compared once per thread count.
#
# Usage: bench/readwriter_vs_samtools.sh [DRIVER] [BAM REF] [RUNS]
# BAM REF: an indexed, coordinate-sorted BAM and its reference (with .fai),
# e.g. the set that data/make-large.sh OUTDIR makes; without them the input
# is data/sample.bam repeated 60 times (reads renamed per copy) and sorted.
# RUNS pairs per thread count (default 3). THREADS="1 2 4" overrides the
# thread counts; DRIVER_ARGS adds driver options.
set -euo pipefail
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
bam=${2:-}
ref=${3:-data/ref.fa}
runs=${4:-3}
all=$(nproc)
threads=${THREADS:-"1 2 4 $all"}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$bam" ]; then
  bam=$work/in.bam
  samtools view -H data/sample.bam > "$work/body.sam"
  for i in $(seq 1 60); do
    samtools view data/sample.bam | awk -v c="$i" 'BEGIN{OFS="\t"} {$1 = "c" c "_" $1; print}'
  done >> "$work/body.sam"
  samtools sort -@ "$all" -o "$bam" "$work/body.sam" 2>/dev/null
  samtools index "$bam"
  rm -f "$work/body.sam"
fi
reads=$(samtools idxstats "$bam" | awk '{s += $3 + $4} END {print s}')
cat "$bam" > /dev/null

# "wall cpu peakKiB" of one run.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$log"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "reads: $reads, $runs paired runs per thread count"
printf "%7s | %8s %8s | %8s %8s | %10s %10s | %11s | %9s %9s\n" threads "ours s" "cpu s" "sam s" "cpu s" \
  "wall ratio" "cpu ratio" "utilisation" "ours MiB" "sam MiB"
for t in $threads; do
  : > "$work/rows"
  for r in $(seq 1 "$runs"); do
    read -r ow oc om < <(measure "$driver" -t "$t" ${DRIVER_ARGS:-} -r "$ref" -i "$bam" --algo ReadWriter "$work/o.bam")
    read -r sw sc sm < <(measure samtools view -b -@ "$t" -o "$work/s.bam" --write-index "$bam")
    echo "$ow $oc $om $sw $sc $sm" >> "$work/rows"
  done
  col() { awk -v c="$1" '{print $c}' "$work/rows" | median; }
  ratio() { awk -v a="$1" -v b="$2" '{print $a / $b}' "$work/rows" | median; }
  util=$(awk -v t="$t" '{print $2 / ($1 * t)}' "$work/rows" | median)
  printf "%7s | %8.2f %8.2f | %8.2f %8.2f | %10.2f %10.2f | %10.0f%% | %9.0f %9.0f\n" "$t" "$(col 1)" "$(col 2)" \
    "$(col 4)" "$(col 5)" "$(ratio 1 4)" "$(ratio 2 5)" "$(awk -v u="$util" 'BEGIN {print u * 100}')" \
    "$(awk -v k="$(col 3)" 'BEGIN {print k / 1024}')" "$(awk -v k="$(col 6)" 'BEGIN {print k / 1024}')"
  cmp <(samtools view "$work/s.bam" | md5sum) <(samtools view "$work/o.bam" | md5sum) >/dev/null ||
    { echo "outputs differ" >&2; exit 1; }
done
