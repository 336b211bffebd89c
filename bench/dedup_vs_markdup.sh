#!/bin/bash
# Times duplicate marking (LocusCollector then Dedup) against the peers on the
# same coordinate-sorted BAM, at 1 thread and at all threads, and reports
# wall-clock seconds, the ratio (peer time / our time: above 1 means we are
# faster) and the peak resident memory of each run (GNU time, one run each).
#
# Peers: the samtools pipeline (collate, fixmate -m, sort, markdup) with -@N,
# sambamba markdup -t N, and PicardCommandLine MarkDuplicates (once).
# Dedup is also timed writing its metrics file (--metrics), unless NO_METRICS
# is set.
#
# Usage: bench/dedup_vs_markdup.sh [DRIVER] [DATA_DIR] [THREADS]
# DATA_DIR holds sample.bam(.bai); default: the bacterial benchmark set
# (bench/inputs.sh), made on first use.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

. bench/inputs.sh
driver=$(realpath "${1:-build/driver}")
data=${2:-}
[ -n "$data" ] || data=$(bench_input bacterial)
data=$(realpath "$data")
threads=${3:-$JOBS}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
for tool in samtools sambamba PicardCommandLine; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
bam=$data/sample.bam
[ -f "$bam" ] || { echo "missing $bam" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$bam" > /dev/null

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

# Both passes of ours: the sum of the two times, the larger of the two peaks.
ours() {  # threads [extra Dedup options...]
  local t=$1
  shift
  local a b
  read -r a_t a_m < <(measure "$driver" -t "$t" -i "$bam" --algo LocusCollector "$work/score.txt.gz")
  read -r b_t b_m < <(measure "$driver" -t "$t" -i "$bam" --algo Dedup --score_info "$work/score.txt.gz" "$@" \
                        "$work/ours.bam")
  awk -v a="$a_t" -v b="$b_t" -v m="$a_m" -v n="$b_m" -v d="$b_t" \
    'BEGIN { printf "%.2f %d %.2f\n", a + b, (m > n ? m : n), d }'
}

samtools_pipeline() {  # threads
  local t=$1
  samtools collate -@ "$t" -O -u "$bam" "$work/collate" | samtools fixmate -@ "$t" -m -u - - |
    samtools sort -@ "$t" -u -T "$work/sort" - | samtools markdup -@ "$t" - "$work/st.bam"
}
export -f samtools_pipeline
export bam work

report() {  # label peer_time peer_kib our_time our_kib
  local ratio
  ratio=$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.2f", a / b }')
  printf "%-40s peer %7.2fs %6d MiB  ours %7.2fs %6d MiB  ratio %s\n" "$1" "$2" $(($3 / 1024)) "$4" $(($5 / 1024)) \
    "$ratio"
}

echo "input: $bam ($(du -m "$bam" | cut -f1) MB), threads: 1 and $threads"
read -r pic_t pic_m < <(measure PicardCommandLine MarkDuplicates I="$bam" O="$work/p.bam" M="$work/p.txt")
for t in 1 "$threads"; do
  read -r o_t o_m o_dedup < <(ours "$t")
  m_dedup=n/a
  [ -n "${NO_METRICS:-}" ] || read -r m_t m_m m_dedup < <(ours "$t" --metrics "$work/m.txt")
  read -r s_t s_m < <(measure bash -c "samtools_pipeline $t")
  read -r b_t b_m < <(measure sambamba markdup -q -t "$t" --tmpdir="$work" "$bam" "$work/sb.bam")
  report "vs samtools pipeline -@$t" "$s_t" "$s_m" "$o_t" "$o_m"
  report "vs sambamba markdup -t $t" "$b_t" "$b_m" "$o_t" "$o_m"
  report "vs Picard MarkDuplicates (ours -t $t)" "$pic_t" "$pic_m" "$o_t" "$o_m"
  printf "%-40s Dedup %ss, with --metrics %ss\n" "metrics cost, -t $t" "$o_dedup" "$m_dedup"
done
