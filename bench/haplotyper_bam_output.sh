#!/bin/bash
# What writing the haplotype BAM costs: one Haplotyper run without and one
# with --bam_output on the same BAM, reporting wall and user time, peak
# memory, the ratio of the wall times (with / without; 1.00 means free) and
# the size of the haplotype BAM.
#
# Usage: bench/haplotyper_bam_output.sh [DATA_DIR] [DRIVER] [THREADS] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa and sample.bam (data/ or a benchmark set of bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$JOBS}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
options=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # label, extra options...
  local label=$1
  shift
  /usr/bin/time -f "%e %U %M" -o "$work/$label.time" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Haplotyper "${options[@]}" "$@" "$work/$label.vcf.gz" >/dev/null 2>"$work/$label.err" ||
    { cat "$work/$label.err" >&2; exit 1; }
  read -r wall user mem < "$work/$label.time"
  printf "%-16s wall %7.2fs user %7.2fs peak %5d MiB\n" "$label" "$wall" "$user" $((mem / 1024))
  echo "$wall" > "$work/$label.wall"
}
run without
run with_bam --bam_output "$work/hap.bam"
awk -v a="$(cat "$work/without.wall")" -v b="$(cat "$work/with_bam.wall")" -v s="$(stat -c %s "$work/hap.bam")" \
  'BEGIN { printf "ratio with / without %.2f, haplotype BAM %.1f MiB\n", b / a, s / 1048576 }'
