#!/bin/bash
# Joint genotyping over many short intervals: the user seconds, wall seconds
# and peak memory of GVCFtyper (-t 3) as the interval list and the gVCF grow
# together (inputs from bench/make_gvcf_intervals.py, made in a scratch
# folder). The reference is 200 Mb of 30 contigs; for each N the gVCF holds
# N records (0/0 blocks of 50 bases, every tenth a het SNP), one every
# 200 Mb / N bases, and the list N intervals of 100 bases on them. The cost
# should grow with N, not faster: the last line gives the ratio of the last
# N's user seconds to those of 65536 (by default N=1048576, 16 times the
# intervals).
#
# Usage: bench/gvcftyper_intervals.sh [DRIVER] [N...]
# N defaults to 4096 16384 65536 262144 1048576.
#   OTHER=path   also runs that build on each input (paired, one run each)
#                and checks that both write the same records
#   READS=1      also runs ReadWriter and Haplotyper over the same interval
#                lists, on 100-base reads one every 2 kb
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$(realpath "${1:-build/driver}")
shift || true
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
other=${OTHER:+$(realpath "$OTHER")}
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

records() { bcftools view -H "$1" | md5sum | cut -d' ' -f1; }

python3 bench/make_gvcf_intervals.py ref "$work/g"
if [ "${READS:-}" = 1 ]; then
  python3 bench/make_gvcf_intervals.py sam "$work/g.fa" "$work/reads"
  samtools sort -@ 4 -o "$work/reads.bam" "$work/reads.sam" 2>/dev/null
  samtools index "$work/reads.bam"
  rm -f "$work/reads.sam"
fi

declare -A user
for n in "${sizes[@]}"; do
  in=$work/n$n
  python3 bench/make_gvcf_intervals.py gvcf "$work/g.fa" "$n" "$in"
  python3 bench/make_gvcf_intervals.py bed "$work/g.fa" "$n" "$in"
  bgzip -f "$in.g.vcf"
  tabix -f -p vcf "$in.g.vcf.gz"
  printf '%-9s %8d intervals\n' "N=$n" "$n"
  run=(-t 3 -r "$work/g.fa" --interval "$in.bed" --algo GVCFtyper -v "$in.g.vcf.gz")
  printf '  %-16s %s\n' GVCFtyper "$(measure "$driver" "${run[@]}" "$in.out.vcf.gz")"
  user[$n]=$(cat "$work/user")
  if [ -n "$other" ]; then
    printf '  %-16s %s\n' "GVCFtyper other" "$(measure "$other" "${run[@]}" "$in.other.vcf.gz")"
    if [ "$(records "$in.out.vcf.gz")" = "$(records "$in.other.vcf.gz")" ]; then
      echo "  same records"
    else
      echo "  RECORDS DIFFER"
    fi
  fi
  if [ "${READS:-}" = 1 ]; then
    for algo in ReadWriter Haplotyper; do
      out=$in.$algo.bam
      [ $algo = Haplotyper ] && out=$in.$algo.vcf.gz
      rw=(-t 3 -r "$work/g.fa" -i "$work/reads.bam" --interval "$in.bed" --algo $algo)
      printf '  %-16s %s\n' $algo "$(measure "$driver" "${rw[@]}" "$out")"
      [ -n "$other" ] && printf '  %-16s %s\n' "$algo other" "$(measure "$other" "${rw[@]}" "$out")"
    done
  fi
  rm -f "$in".*
done

last=${sizes[${#sizes[@]} - 1]}
if [ -n "${user[65536]:-}" ] && [ "$last" != 65536 ]; then
  echo "user seconds N=$last / N=65536: $(echo "${user[$last]} / ${user[65536]}" | bc -l | xargs printf '%.1f')"
fi
