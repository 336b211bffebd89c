#!/bin/bash
# Joint genotyping of gVCFs with long deletions over sparse interval lists:
# the user and wall seconds of GVCFtyper (-t 3) over M intervals of 100
# bases, and over the whole genome, of three one-sample gVCFs that cover a
# 95 Mb reference end to end (blocks of 20 to 80 bases, every tenth record
# a het SNP) with a 1 Mb het deletion about every 6 Mb in each (inputs from
# bench/make_gvcf_deletions.py). An interval inside a deletion should cost
# the records it holds and the deletions reaching into it, not the records
# between the deletion's start and the interval: the time should follow M,
# and a list over a small part of the genome cost a small part of the
# whole run. The last lines give M=262144 over M=65536 (4 times the
# intervals) and M=16384 (1.7% of the genome) over the whole run.
#
# Usage: bench/gvcftyper_long_deletions.sh [DRIVER] [M...]
# M defaults to 16384 65536 262144; "whole" is the run without intervals,
# always made.
#   OTHER=path   also runs that build, alternating with DRIVER run by run,
#                and checks that both write the same records
#   RUNS=n       runs of each build per case (default 3); medians shown
#   THREADS=n    -t of every run (default 3)
#   MB=n         the reference's size in megabases (default 95)
#   BENCH_DATA=dir  keeps the inputs there and uses them again when they
#                are there (default: a scratch folder, removed)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/driver_builds.sh
runs=${RUNS:-3}
threads=${THREADS:-3}
mb=${MB:-95}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16384 65536 262144)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}
mkdir -p "$data"
data=$(realpath "$data")
g=$data/del$mb

if [ ! -s "$g.fa.fai" ]; then
  python3 bench/make_gvcf_deletions.py ref "$g" "$mb"
fi
for k in 1 2 3; do
  if [ ! -s "$g.s$k.g.vcf.gz.tbi" ]; then
    python3 bench/make_gvcf_deletions.py gvcf "$g.fa" "$k" "$g.s$k"
    bgzip -f -@ 3 "$g.s$k.g.vcf"
    tabix -f -p vcf "$g.s$k.g.vcf.gz"
  fi
done

# One run: user seconds and wall seconds into $work/time.
measure() {
  /usr/bin/time -f "%U %e" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

records() { bcftools view -H "$1" | md5sum | cut -d' ' -f1; }

declare -A user
run_case() {
  local name=$1
  shift
  local out=$work/$name.vcf.gz theirs=$work/$name.other.vcf.gz
  : >"$work/ours" && : >"$work/ourwall" && : >"$work/theirs" && : >"$work/theirwall"
  for ((r = 0; r < runs; ++r)); do
    measure "$driver" -t "$threads" -r "$g.fa" "$@" --algo GVCFtyper -v "$g.s1.g.vcf.gz" -v "$g.s2.g.vcf.gz" \
      -v "$g.s3.g.vcf.gz" "$out"
    read -r u w <"$work/time"
    echo "$u" >>"$work/ours" && echo "$w" >>"$work/ourwall"
    if [ -n "$other" ]; then
      measure "$other" -t "$threads" -r "$g.fa" "$@" --algo GVCFtyper -v "$g.s1.g.vcf.gz" -v "$g.s2.g.vcf.gz" \
        -v "$g.s3.g.vcf.gz" "$theirs"
      read -r u w <"$work/time"
      echo "$u" >>"$work/theirs" && echo "$w" >>"$work/theirwall"
    fi
  done
  user[$name]=$(median <"$work/ours")
  printf '%-8s %9.2f user %8.2f wall' "$name" "${user[$name]}" "$(median <"$work/ourwall")"
  if [ -n "$other" ]; then
    user[$name.other]=$(median <"$work/theirs")
    printf '   other %9.2f user %8.2f wall' "${user[$name.other]}" "$(median <"$work/theirwall")"
    if [ "$(records "$out")" = "$(records "$theirs")" ]; then printf '   same records'; else printf '   RECORDS DIFFER'; fi
  fi
  printf '   (%s records, medians of %d)\n' "$(bcftools view -H "$out" | wc -l)" "$runs"
}

run_case whole
for m in "${sizes[@]}"; do
  [ "$m" = whole ] && continue
  python3 bench/make_gvcf_deletions.py bed "$g.fa" "$m" "$work/m$m"
  run_case "$m" --interval "$work/m$m.bed"
done

ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
for suffix in "" .other; do
  [ -z "$suffix" ] || [ -n "$other" ] || continue
  label=${suffix:+other }
  [ -n "${user[262144$suffix]:-}" ] && [ -n "${user[65536$suffix]:-}" ] &&
    echo "${label}user seconds M=262144 / M=65536: $(ratio "${user[262144$suffix]}" "${user[65536$suffix]}")"
  [ -n "${user[16384$suffix]:-}" ] &&
    echo "${label}user seconds M=16384 / whole run: $(ratio "${user[16384$suffix]}" "${user[whole$suffix]}")"
done
