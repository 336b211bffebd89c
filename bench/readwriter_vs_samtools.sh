#!/bin/bash
# Times "driver --algo ReadWriter" against "samtools view -b --write-index"
# on the same multi-million-read BAM, at 1 thread and at all threads, and
# reports the ratios (samtools time / our time: above 1 means faster) and
# the peak resident memory of each run.
#
# The input is data/sample.bam repeated COPIES times (reads renamed per copy)
# and sorted: about 46,000 reads per copy.
#
# Usage: bench/readwriter_vs_samtools.sh [DRIVER] [COPIES] [THREADS]
# DRIVER_ARGS adds driver options, e.g. DRIVER_ARGS="--traverse_param 10000"
# (the example genome is 230 kb: one default shard holds most reads).
set -euo pipefail
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
copies=${2:-60}
threads=${3:-$(nproc)}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=$work/in.bam

samtools view -H data/sample.bam > "$work/body.sam"
for i in $(seq 1 "$copies"); do
  samtools view data/sample.bam | awk -v c="$i" 'BEGIN{OFS="\t"} {$1 = "c" c "_" $1; print}'
done >> "$work/body.sam"
samtools sort -@ "$threads" -o "$in" "$work/body.sam" 2>/dev/null
samtools index "$in"
rm -f "$work/body.sam"
reads=$(samtools idxstats "$in" | awk '{s += $3 + $4} END {print s}')
cat "$in" > /dev/null

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

echo "reads: $reads, threads: 1 and $threads"
for t in 1 "$threads"; do
  read -r s_time s_mem < <(measure samtools view -b -@ "$t" -o "$work/s.bam" --write-index "$in")
  read -r o_time o_mem < <(measure "$driver" -t "$t" ${DRIVER_ARGS:-} -r data/ref.fa -i "$in" --algo ReadWriter "$work/o.bam")
  ratio=$(awk -v a="$s_time" -v b="$o_time" 'BEGIN { printf "%.2f", a / b }')
  printf "threads %2d: samtools %6.2fs %6d MiB  ours %6.2fs %6d MiB  ratio %s\n" "$t" "$s_time" \
    $((s_mem / 1024)) "$o_time" $((o_mem / 1024)) "$ratio"
  cmp <(samtools view "$work/s.bam" | md5sum) <(samtools view "$work/o.bam" | md5sum) >/dev/null ||
    { echo "outputs differ" >&2; exit 1; }
done
