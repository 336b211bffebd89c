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
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$(realpath "${1:-build/driver}")
shift || true
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(contigs:5000000 contigs:10000000 contigs:20000000 contigs:40000000
  distance:5000 distance:50000 distance:200000 chimeric:400000 chimeric:1600000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# user and system seconds, wall seconds, peak RSS in MB
measure() {
  /usr/bin/time -f "%U %S %e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%6.2f user %6.2f sys %6.2f wall %7.1f MB", $1, $2, $3, $4 / 1024 }' "$work/time"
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
  rm -f "$in".*
done
