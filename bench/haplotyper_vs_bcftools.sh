#!/bin/bash
# Times the Haplotyper at all threads against "bcftools mpileup -f ref.fa |
# bcftools call -mv" run region-parallel over as many pieces as threads (the
# genome cut into pieces of equal length, then "bcftools concat"), and
# scores both with scripts/score-vcf.py (and freebayes, single-threaded, for
# reference). Prints the wall-clock ratio (bcftools time / ours: above 1
# means faster) and peak memory (ours; bcftools' summed over its pieces).
#
# Usage: bench/haplotyper_vs_bcftools.sh [DATA_DIR] [DRIVER] [THREADS] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa(.fai), sample.bam(.bai), truth.vcf.gz and
#   confident.bed (data/, or a benchmark set of bench/inputs.sh: the
#   folder that `bench_input human` prints). FREEBAYES=0 skips
#   freebayes. ALGOS="Pelidrax Haplotyper" times and scores each caller
#   named (default: Haplotyper), every one against the same bcftools run.
#
#        bench/haplotyper_vs_bcftools.sh --table [DRIVER] [DATA_DIR...]
#   prints the speed table instead (bench/caller_speed_table.sh): wall and
#   CPU against bcftools at 1, 4 and 8 threads and jobs, the pool threads'
#   busy share, peak memory and the malloc share, for the Haplotyper,
#   Pelidrax and gVCF mode.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--table" ]; then
  shift
  exec bench/caller_speed_table.sh "$@"
fi
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$JOBS}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
options=("$@")
score=scripts/score-vcf.py
for tool in bcftools python3; do command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

read -r peer_time peer_mem < <(bench/bcftools_region_parallel.sh "$data" "$threads" "$work/peer.vcf.gz" -mv)

first=1
for algo in ${ALGOS:-Haplotyper}; do
  /usr/bin/time -f "%e %M" -o "$work/$algo.time" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo "$algo" "${options[@]}" "$work/$algo.vcf.gz" >/dev/null 2>"$work/$algo.err" || { cat "$work/$algo.err" >&2; exit 1; }
  read -r ours_time ours_mem < "$work/$algo.time"
  awk -v a="$peer_time" -v b="$ours_time" -v m="$ours_mem" -v pm="$peer_mem" -v t="$threads" -v n="$algo" \
    'BEGIN { printf "threads %d: %s %.2fs %d MiB, bcftools %.2fs %d MiB (summed), ratio %.2f\n", t, n, b, m / 1024, a, pm / 1024, a / b }'
  python3 "$score" "$data/truth.vcf.gz" "$work/$algo.vcf.gz" "$data/ref.fa" --regions "$data/confident.bed" \
    --label "$algo" | tail -n +$first
  first=2
done
python3 "$score" "$data/truth.vcf.gz" "$work/peer.vcf.gz" "$data/ref.fa" --regions "$data/confident.bed" --label bcftools | tail -n +2
if [ "${FREEBAYES:-1}" != 0 ] && command -v freebayes >/dev/null; then
  /usr/bin/time -f "%e %M" -o "$work/fb.time" freebayes -f "$data/ref.fa" "$data/sample.bam" > "$work/fb.vcf" 2>/dev/null
  read -r fb_time fb_mem < "$work/fb.time"
  awk -v a="$fb_time" -v m="$fb_mem" 'BEGIN { printf "freebayes (one thread) %.2fs %d MiB\n", a, m / 1024 }'
  python3 "$score" "$data/truth.vcf.gz" "$work/fb.vcf" "$data/ref.fa" --regions "$data/confident.bed" --label freebayes | tail -n +2
fi
