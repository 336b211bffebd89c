#!/bin/bash
# Joint genotyping over many short intervals: the user seconds, wall seconds
# and peak memory of GVCFtyper (-t 3) as the interval list and the gVCF grow
# together (inputs from bench/make_gvcf_intervals.py, made in a scratch
# folder). The reference is 200 Mb of 30 contigs; for each N the gVCF holds
# N records (0/0 blocks of 50 bases, every tenth a het SNP), one every
# 200 Mb / N bases, and the list N intervals of 100 bases on them. The cost
# should grow with N, not faster: the last lines give the ratio of the last
# N's user seconds to those of 65536 (by default N=1048576, 16 times the
# intervals).
#
# Usage: bench/gvcftyper_intervals.sh [DRIVER] [N...]
# N defaults to 4096 16384 65536 262144 1048576.
#   OTHER=path   also runs that build on each input (paired, one run each)
#                and checks that both write the same records
#   READS=1      also runs ReadWriter and Haplotyper over the same interval
#                lists, on 100-base reads one every 2 kb (far fewer than
#                the intervals past N=100000: most hold none), and
#                ReadWriter on the same reads as CRAM; READS=only runs
#                those alone
#   THREADS=n    -t of every run (default 3)
#   DELETION=L   every twentieth gVCF record a het deletion of L bases in
#                place of a SNP, each reaching over the intervals of the
#                next L / (200 Mb / N) records: the runs call the sites of
#                such deletions before an interval (with one sample no "*"
#                is written, so the records are those of a build that
#                does not)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/driver_builds.sh
reads=${READS:-}
threads=${THREADS:-3}
deletion=${DELETION:-}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4096 16384 65536 262144 1048576)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# user seconds, wall seconds, peak RSS in MB; the user seconds also in $work/user
measure() {
  /usr/bin/time -f "%U %e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r user _ <"$work/time"
  echo "$user" >"$work/user"
  awk '{ printf "%7.2f user %7.2f wall %7.1f MB", $1, $2, $3 / 1024 }' "$work/time"
}

# A digest of an output's records: VCF records, or BAM records as SAM text.
records() {
  case $1 in
    *.bam) samtools view "$1" | md5sum | cut -d' ' -f1 ;;
    *) bcftools view -H "$1" | md5sum | cut -d' ' -f1 ;;
  esac
}

# Runs one case: NAME OUTPUT ARGS...; with OTHER, that build too and the
# check of their records. Keeps the user seconds of the case per N.
declare -A user
run_case() {
  local name=$1 out=$2
  shift 2
  printf '  %-16s %s\n' "$name" "$(measure "$driver" "$@" "$out")"
  user[$name,$n]=$(cat "$work/user")
  if [ -n "$other" ]; then
    local theirs=${out%.bam}.other.bam
    [ "$theirs" = "$out.other.bam" ] && theirs=${out%.vcf.gz}.other.vcf.gz
    printf '  %-16s %s\n' "$name other" "$(measure "$other" "$@" "$theirs")"
    if [ "$(records "$out")" = "$(records "$theirs")" ]; then
      echo "  same records"
    else
      echo "  RECORDS DIFFER"
    fi
  fi
}

python3 bench/make_gvcf_intervals.py ref "$work/g"
if [ -n "$reads" ]; then
  python3 bench/make_gvcf_intervals.py sam "$work/g.fa" "$work/reads"
  samtools sort -@ 4 -o "$work/reads.bam" "$work/reads.sam" 2>/dev/null
  samtools index "$work/reads.bam"
  samtools view -@ 4 -C -T "$work/g.fa" -o "$work/reads.cram" "$work/reads.bam"
  samtools index "$work/reads.cram"
  rm -f "$work/reads.sam"
fi

for n in "${sizes[@]}"; do
  in=$work/n$n
  python3 bench/make_gvcf_intervals.py bed "$work/g.fa" "$n" "$in"
  printf '%-9s %8d intervals\n' "N=$n" "$n"
  if [ "$reads" != only ]; then
    python3 bench/make_gvcf_intervals.py gvcf "$work/g.fa" "$n" "$in" $deletion
    bgzip -f "$in.g.vcf"
    tabix -f -p vcf "$in.g.vcf.gz"
    run_case GVCFtyper "$in.out.vcf.gz" -t "$threads" -r "$work/g.fa" --interval "$in.bed" --algo GVCFtyper \
      -v "$in.g.vcf.gz"
  fi
  if [ -n "$reads" ]; then
    for input in bam cram; do
      for algo in ReadWriter Haplotyper; do
        # CRAM input differs from BAM in its reading alone: one writer shows it.
        [ $input = cram ] && [ $algo = Haplotyper ] && continue
        out=$in.$input$algo.bam
        [ $algo = Haplotyper ] && out=$in.$input$algo.vcf.gz
        run_case "$algo $input" "$out" -t "$threads" -r "$work/g.fa" -i "$work/reads.$input" --interval "$in.bed" \
          --algo $algo
      done
    done
  fi
  rm -f "$in".*
done

last=${sizes[${#sizes[@]} - 1]}
if [ "$last" != 65536 ]; then
  for key in "${!user[@]}"; do
    name=${key%,*}
    [ "${key#*,}" = 65536 ] && [ -n "${user[$name,$last]:-}" ] || continue
    echo "$name user seconds N=$last / N=65536: $(echo "${user[$name,$last]} / ${user[$name,65536]}" | bc -l |
      xargs printf '%.1f')"
  done | sort
fi
