#!/bin/bash
# Times base-quality recalibration on a large input, at 1 thread and at all
# threads, from one run of each command:
#   - "QualCal" (counting with known sites), with its peak memory;
#   - against a "ReadWriter" pass over the same reads (the cost of reading
#     and writing them: the floor of any pass) and against "samtools calmd -r"
#     (a base alignment quality pass of the peer);
#   - "ReadWriter" with and without "-q", and with the table applied to base
#     qualities only (the cost of applying the table).
# Ratios are our time / the other's: below 1 means we are faster.
#
# Usage: bench/qualcal_speed.sh [DRIVER] [DATA_DIR] [THREADS]
# DATA_DIR holds ref.fa, sample.bam and truth.vcf.gz (default: the
# bacterial benchmark set of bench/inputs.sh, made on first use).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
data=${2:-}
. bench/inputs.sh
[ -n "$data" ] || data=$(bench_input bacterial)
threads=${3:-$JOBS}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
for f in ref.fa sample.bam truth.vcf.gz; do
  [ -e "$data/$f" ] || { echo "missing $data/$f" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$data/sample.bam" "$data/ref.fa" > /dev/null

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

reads=$(samtools idxstats "$data/sample.bam" | awk '{s += $3 + $4} END {print s}')
groups=$(samtools view -H "$data/sample.bam" | grep -c '^@RG')
echo "reads: $reads, read groups: $groups, threads: 1 and $threads"
for t in 1 "$threads"; do
  read -r q_time q_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo QualCal -k "$data/truth.vcf.gz" "$work/recal.table")
  read -r w_time w_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo ReadWriter "$work/rw.bam")
  read -r c_time c_mem < <(measure samtools calmd -@ "$t" -b -r "$data/sample.bam" "$data/ref.fa")
  printf "threads %2d: QualCal %7.2fs %6d MiB | ReadWriter %6.2fs (x%s) | samtools calmd -r %7.2fs (x%s)\n" \
    "$t" "$q_time" $((q_mem / 1024)) "$w_time" "$(ratio "$q_time" "$w_time")" "$c_time" \
    "$(ratio "$q_time" "$c_time")"
  read -r a_time a_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    -q "$work/recal.table" --algo ReadWriter "$work/rq.bam")
  # Base qualities only: -q also writes BI and BD tags (about 70% more bytes
  # to compress), which indel=false leaves out.
  read -r b_time b_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --read_filter "QualCalFilter,table=$work/recal.table,indel=false" --algo ReadWriter "$work/rb.bam")
  printf "            ReadWriter -q %6.2fs %6d MiB (x%s), indel=false %6.2fs (x%s), without %6.2fs %6d MiB\n" \
    "$a_time" $((a_mem / 1024)) "$(ratio "$a_time" "$w_time")" "$b_time" "$(ratio "$b_time" "$w_time")" \
    "$w_time" $((w_mem / 1024))
done
