#!/bin/bash
# Duplicate marking over reads whose mates lie far away: time and peak memory
# of LocusCollector and Dedup as the genome, the mates' distance and the
# number of far pairs grow (inputs from bench/make_far_pairs.py, made in a
# scratch folder). Each line gives the user and wall seconds and the peak
# resident memory of one run (GNU time, one run each).
#
#   contigs S     two contigs of S bases, every far pair present twice, -t 1:
#                 the time should grow with the reads, not with S squared
#   distance D    one contig, 50,000 pairs up to D bases apart, -t 1: the time
#                 should not grow with D
#   chimeric N    N pairs between two contigs, -t 3: the memory should not
#                 grow with N; ReadWriter on the same reads gives the CPU
#                 that Dedup's is compared with
#   sort N        the reads of chimeric N, LocusCollector alone at -t 3 with
#                 its default chunks and with --block_size 100, whose chunks
#                 of 100 lines make thousands of sorted runs a contig, merged
#                 in rounds: their cost should grow with the lines, not with
#                 the square of the runs, and the memory stay that of the
#                 default chunks (this mode is not among the defaults)
#
# Usage: bench/dedup_far_pairs.sh [DRIVER] [CASES...]
# CASES default to: contigs 5000000 ... contigs 40000000, distance 5000 /
# 50000 / 200000, chimeric 400000 / 1600000. A case is MODE:VALUE.
#
# BASE=OLDER_DRIVER (chimeric cases): Dedup of DRIVER and of OLDER_DRIVER
# run in turn RUNS times (default 5) on the same score file, each pair with
# a ReadWriter run of DRIVER; printed are the medians of their user and wall
# seconds and of the pairs' ratios (DRIVER's Dedup over OLDER_DRIVER's, and
# over ReadWriter's user), which a machine whose speed drifts leaves
# meaningful. PIN=CPUS runs every command under taskset -c CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$(realpath "${1:-build/driver}")
shift || true
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(contigs:5000000 contigs:10000000 contigs:20000000 contigs:40000000
  distance:5000 distance:50000 distance:200000 chimeric:400000 chimeric:1600000)

base=${BASE:+$(realpath "$BASE")}
[ -z "$base" ] || [ -x "$base" ] || { echo "missing $base" >&2; exit 1; }
pin=()
[ -z "${PIN:-}" ] || pin=(taskset -c "$PIN")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# user and system seconds, wall seconds, peak RSS in MB
measure() {
  /usr/bin/time -f "%U %S %e %M" -o "$work/time" "${pin[@]}" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%6.2f user %6.2f sys %6.2f wall %7.1f MB", $1, $2, $3, $4 / 1024 }' "$work/time"
}

# user and wall seconds of one run
seconds() {
  /usr/bin/time -f "%U %e" -o "$work/time" "${pin[@]}" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

# The median of the numbers of column $1 (an awk expression) of $work/pairs.
median() {
  awk "{ print $1 }" "$work/pairs" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for c in "${cases[@]}"; do
  mode=${c%%:*} value=${c#*:}
  in=$work/$mode$value
  python3 bench/make_far_pairs.py "${mode/sort/chimeric}" "$value" "$in"
  samtools sort -@ 4 -o "$in.bam" "$in.sam" 2>/dev/null
  samtools index "$in.bam"
  rm -f "$in.sam"
  t=1
  [ "$mode" = chimeric ] || [ "$mode" = sort ] && t=3
  reads=$(samtools view -c "$in.bam")
  printf '%-18s %9s reads\n' "$c" "$reads"
  if [ "$mode" = sort ]; then
    for block in default 100; do
      opts=()
      [ "$block" = default ] || opts=(--block_size "$block")
      printf '  %-14s %s\n' "block $block" \
        "$(measure "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo LocusCollector --fun score_info "${opts[@]}" \
          "$in.score.txt.gz")"
    done
    rm -f "$in".*
    continue
  fi
  printf '  %-14s %s\n' LocusCollector \
    "$(measure "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo LocusCollector --fun score_info "$in.score.txt.gz")"
  printf '  %-14s %s\n' Dedup \
    "$(measure "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo Dedup --score_info "$in.score.txt.gz" "$in.out.bam")"
  if [ "$mode" = chimeric ]; then
    printf '  %-14s %s\n' ReadWriter "$(measure "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo ReadWriter "$in.rw.bam")"
  fi
  if [ "$mode" = chimeric ] && [ -n "$base" ]; then
    : >"$work/pairs"
    for ((i = 0; i < ${RUNS:-5}; ++i)); do
      echo "$(seconds "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo Dedup --score_info "$in.score.txt.gz" "$in.out.bam")" \
        "$(seconds "$base" -t $t -r "$in.fa" -i "$in.bam" --algo Dedup --score_info "$in.score.txt.gz" "$in.base.bam")" \
        "$(seconds "$driver" -t $t -r "$in.fa" -i "$in.bam" --algo ReadWriter "$in.rw.bam")" >>"$work/pairs"
    done
    printf '  %-14s user %s wall %s (medians of %d)\n' Dedup "$(median '$1')" "$(median '$2')" "${RUNS:-5}"
    printf '  %-14s user %s wall %s\n' "Dedup of BASE" "$(median '$3')" "$(median '$4')"
    printf '  %-14s user %s wall %s\n' ReadWriter "$(median '$5')" "$(median '$6')"
    printf '  %-14s Dedup/BASE user %s wall %s, Dedup/ReadWriter user %s\n' "paired ratios" "$(median '$1 / $3')" \
      "$(median '$2 / $4')" "$(median '$1 / $5')"
  fi
  rm -f "$in".*
done
