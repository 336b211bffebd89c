#!/bin/bash
# Times "Realigner" (with the known sites as known indels) on a large input at
# 1 thread and at all threads against the cost of copying the same reads:
# "ReadWriter" (our own read-and-write pass, the floor of any pass) and
# "samtools view -@N -b". Wall seconds and peak memory from one run of each;
# ratios are Realigner / the other (below 1: Realigner is faster). The
# profile's consensus-search counter is printed when the run reports one.
#
# Usage: bench/realigner_vs_copy.sh [DRIVER] [DATA_DIR] [THREADS]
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

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format; its
# standard error is kept in $work/err.log.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

reads=$(samtools idxstats "$data/sample.bam" | awk '{s += $3 + $4} END {print s}')
echo "reads: $reads, threads: 1 and $threads"
for t in 1 "$threads"; do
  read -r r_time r_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Realigner -k "$data/truth.vcf.gz" "$work/realigned.bam")
  search=$(grep -E '^cleanReads_findBestCon(Coop)?:' "$work/err.log" | tr '\n' ' ' || true)
  read -r w_time w_mem < <(measure "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo ReadWriter "$work/copy.bam")
  read -r s_time s_mem < <(measure samtools view -@ "$t" -b -o "$work/sam.bam" "$data/sample.bam")
  printf "threads %2d: Realigner %7.2fs %6d MiB | ReadWriter %6.2fs %6d MiB (x%s) | samtools view -b %6.2fs %6d MiB (x%s)\n" \
    "$t" "$r_time" $((r_mem / 1024)) "$w_time" $((w_mem / 1024)) "$(ratio "$r_time" "$w_time")" \
    "$s_time" $((s_mem / 1024)) "$(ratio "$r_time" "$s_time")"
  [ -z "$search" ] || echo "            consensus search: $search"
done
