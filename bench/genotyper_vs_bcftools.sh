#!/bin/bash
# Times the Genotyper against `bcftools mpileup -f REF BAM | bcftools call -mv`
# on one BAM (default: the bacterial benchmark set of bench/inputs.sh, made
# on first use), one run each:
#   - at one thread: ours with -t 1, the peer as one pipeline;
#   - at all threads: ours with -t N, the peer region-parallel (the genome
#     cut into N pieces, N pipelines at once, then `bcftools concat`);
# for SNPs only (--var_type snp, the default) and for SNPs and indels
# (--var_type both). Prints wall seconds, peak memory (GNU time) and the
# ratio peer / ours (above 1: we are faster); then both of our runs against
# each other with the user-time share of the indel collection ("calc_indel")
# and of the pair-HMM ("pairhmm") from the driver's profile; then the
# start-up cost of the SNP tables: the "init_lookup" time and the peak memory
# of a run over one base, diploid (with the 80 MiB pair table) and haploid.
#
# Usage: bench/genotyper_vs_bcftools.sh [DRIVER] [DATA_DIR] [THREADS]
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
command -v bcftools >/dev/null || { echo "bcftools not found" >&2; exit 1; }
bam=$data/sample.bam
ref=$data/ref.fa
[ -f "$bam" ] && [ -f "$ref" ] || { echo "missing $bam or $ref" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$bam" "$ref" > /dev/null

# "seconds peak_KiB" of a command; its standard error is kept in $work/err.log.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

# N regions of about equal length over the reference, "contig:from-to".
awk -v n="$threads" '{ len[NR] = $2; name[NR] = $1; total += $2 }
  END {
    piece = int((total + n - 1) / n); left = piece
    for (i = 1; i <= NR; i++) {
      from = 1
      while (from <= len[i]) {
        to = from + left - 1; if (to > len[i]) to = len[i]
        print name[i] ":" from "-" to
        left -= to - from + 1; if (left == 0) left = piece
        from = to + 1
      }
    }
  }' "$ref.fai" > "$work/regions.txt"

peer_one() {
  bcftools mpileup -f "$ref" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/peer1.vcf.gz" 2>/dev/null
}
peer_parallel() {
  rm -f "$work"/piece_*.vcf.gz
  local i=0
  while read -r region; do
    i=$((i + 1))
    echo "$region $(printf '%04d' $i)"
  done < "$work/regions.txt" |
    xargs -P "$threads" -n 2 sh -c 'bcftools mpileup -r "$1" -f "'"$ref"'" "'"$bam"'" 2>/dev/null |
      bcftools call -mv -Oz -o "'"$work"'/piece_$2.vcf.gz" 2>/dev/null' sh
  bcftools concat -Oz -o "$work/peerN.vcf.gz" "$work"/piece_*.vcf.gz 2>/dev/null
}
export -f peer_one peer_parallel
export ref bam work threads

report() {  # label peer_time peer_kib our_time our_kib
  printf "%-34s peer %7.2fs %6d MiB  ours %7.2fs %6d MiB  ratio %s\n" "$1" "$2" $(($3 / 1024)) "$4" $(($5 / 1024)) \
    "$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.2f", a / b }')"
}

# User seconds of a profile counter in the driver's report ($work/err.log).
counter() { awk -v k="$1:" '$1 == k { print $4 }' "$work/err.log"; }
overall() { awk '$1 == "overall:" { print $4 }' "$work/err.log"; }

echo "input: $bam ($(du -m "$bam" | cut -f1) MB), threads: 1 and $threads"
read -r p1_t p1_m < <(measure bash -c peer_one)
read -r pn_t pn_m < <(measure bash -c peer_parallel)
for types in snp both; do
  for t in 1 "$threads"; do
    read -r o_t o_m < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" --algo Genotyper --var_type "$types" \
                          "$work/ours.vcf.gz")
    eval "ours_${types}_${t}=$o_t"
    if [ "$t" = 1 ]; then
      report "--var_type $types, 1 thread" "$p1_t" "$p1_m" "$o_t" "$o_m"
    else
      report "--var_type $types, $t threads" "$pn_t" "$pn_m" "$o_t" "$o_m"
    fi
    if [ "$types" = both ] && [ "$t" = "$threads" ]; then
      user=$(overall)
      for c in calc_indel pairhmm; do
        printf "  %-12s %6.2fs user, %4.1f%% of %.2fs\n" "$c" "$(counter $c)" \
          "$(awk -v a="$(counter $c)" -v b="$user" 'BEGIN { print 100 * a / b }')" "$user"
      done
    fi
  done
done
for t in 1 "$threads"; do
  a=$(eval echo "\$ours_snp_$t")
  b=$(eval echo "\$ours_both_$t")
  printf "%-34s snp %7.2fs  both %7.2fs  both / snp %s\n" "ours, $t thread(s)" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')"
done

first=$(head -1 "$ref.fai" | cut -f1)
for ploidy in 2 1; do
  read -r s_t s_m < <(measure "$driver" -t 1 -r "$ref" -i "$bam" --interval "$first:1-1" --algo Genotyper \
                        --ploidy "$ploidy" "$work/one.vcf.gz")
  awk -v p="$ploidy" -v t="$s_t" -v m="$s_m" -v l="$(awk '$1 == "init_lookup:" { print $8 }' "$work/err.log")" \
    'BEGIN { printf "start-up, ploidy %d: %.2fs in all, tables %.3fs, peak %d MiB\n", p, t, l, m / 1024 }'
done
