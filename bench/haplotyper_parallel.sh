#!/bin/bash
# How well the Haplotyper keeps the threads busy: one run at all threads
# over a BAM, reporting wall, user and system time, user / wall (ideally
# close to the thread count) and peak memory, and the same at one thread.
#
# Usage: bench/haplotyper_parallel.sh [DATA_DIR] [DRIVER] [THREADS] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa and sample.bam (data/ or a benchmark set of bench/inputs.sh);
#   the default options are "--assemble_mode 2".
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$JOBS}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--assemble_mode 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in "$threads" 1; do
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Haplotyper "${options[@]}" "$work/out.vcf.gz" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r wall user sys mem < "$work/time"
  awk -v t="$t" -v w="$wall" -v u="$user" -v s="$sys" -v m="$mem" \
    'BEGIN { printf "threads %2d: wall %7.2fs user %7.2fs sys %5.2fs user/wall %5.2f peak %5d MiB\n", t, w, u, s, u / w, m / 1024 }'
done
