#!/bin/bash
# Genotyper with given alleles (--given) over regions of a large given
# file: the user and wall seconds of a run over a 100-base --interval and
# of one over a 100-base --shard, with a given file of N SNP records
# (default 2,500,000: one every second base of a 5 Mb contig) and reads
# over that contig's first 100 kb only, and of runs over --interval lists
# of 1, 100 and 100,000 ranges of 20 bases spread over the contig. A run
# should read the given records its region needs, not the whole file at
# set-up: its time should not follow N, and a list's time should follow
# the records of its ranges, not their square. The N over N/100 lines give
# the single-region cases with N over the same case with N/100 records.
#
# Usage: bench/genotyper_given_region.sh [DRIVER]
#   OTHER=path   also runs that build, alternating with DRIVER run by run,
#                and checks that both write the same records; a case that
#                fails in one build shows its exit status in place of its
#                times
#   RUNS=n       runs of each build per case (default 5); medians shown
#   N=n          the given file's records (default 2500000)
#   RANGES="a b" the --interval lists' range counts (default "1 100 100000")
#   BENCH_DATA=dir  keeps the inputs there and uses them again when they
#                are there (default: a scratch folder, removed)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/driver_builds.sh
runs=${RUNS:-5}
n=${N:-2500000}
range_counts=${RANGES:-1 100 100000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}
mkdir -p "$data"
data=$(realpath "$data")

# A 5 Mb contig, reads over its first 100 kb, and given files of n and
# n/100 SNP records spread over it.
if [ ! -s "$data/given.fa.fai" ]; then
  python3 - "$data" <<'EOF'
import random, sys
random.seed(7)
d = sys.argv[1]
length = 5_000_000
bases = ''.join(random.choice('ACGT') for _ in range(length))
with open(d + '/given.fa', 'w') as f:
    f.write('>g1\n')
    for i in range(0, length, 60):
        f.write(bases[i:i + 60] + '\n')
with open(d + '/reads.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:g1\tLN:%d\n@RG\tID:r\tSM:s\tPL:ILLUMINA\n' % length)
    for i in range(0, 100_000, 25):
        f.write('r%d\t0\tg1\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:r\n' % (i, i + 1, bases[i:i + 100], 'I' * 100))
EOF
  samtools faidx "$data/given.fa"
  samtools view -b -o "$data/reads.bam" "$data/reads.sam"
  samtools index "$data/reads.bam"
fi
for count in "$n" $((n / 100)); do
  g=$data/given$count.vcf.gz
  [ -s "$g.tbi" ] && continue
  python3 - "$data/given.fa" "$count" <<'EOF' | bgzip >"$g"
import sys
bases = ''.join(line.strip() for line in open(sys.argv[1]) if not line.startswith('>'))
n = int(sys.argv[2])
step = max(1, len(bases) // n)
out = sys.stdout
out.write('##fileformat=VCFv4.2\n##contig=<ID=g1,length=%d>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' % len(bases))
other = {'A': 'C', 'C': 'G', 'G': 'T', 'T': 'A'}
for i in range(n):
    p = i * step
    # One record in a thousand the callers leave out: each run warns of those of its region.
    out.write('g1\t%d\t.\t%s\t%s\t.\t%s\t.\n' % (p + 1, bases[p], other[bases[p]], 'LowQual' if i % 1000 == 0 else 'PASS'))
EOF
  tabix -f -p vcf "$g"
done
# The --interval lists: r ranges of 20 bases, evenly spread over the contig.
for r in $range_counts; do
  [ -s "$data/ranges$r.bed" ] && continue
  length=$(cut -f2 "$data/given.fa.fai")
  awk -v r="$r" -v len="$length" 'BEGIN { for (i = 0; i < r; i++) { b = int(i * (len / r)); print "g1\t" b "\t" b + 20 } }' \
    >"$data/ranges$r.bed"
done

# Prints "USER WALL", or "status S" when the run fails (its messages go to
# $work/err).
measure() {
  local s=0
  /usr/bin/time -f "%U %e" -o "$work/time" "$@" >/dev/null 2>"$work/err" || s=$?
  if [ "$s" -eq 0 ]; then cat "$work/time"; else echo "status $s"; fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=()
for count in "$n" $((n / 100)); do
  cases+=("$count --interval g1:50001-50100" "$count --shard g1:50001-50100")
done
for r in $range_counts; do cases+=("$n --interval $data/ranges$r.bed $r"); done

declare -A user wall
builds=("$driver")
[ -n "$other" ] && builds+=("$other")
for c in "${cases[@]}"; do
  # shellcheck disable=SC2206
  words=($c)
  count=${words[0]}
  region=("${words[1]}" "${words[2]}")
  label=${words[1]}
  [ "${#words[@]}" -gt 3 ] && label="${words[3]} ranges"
  key="$count $label"
  for b in "${!builds[@]}"; do : >"$work/u$b"; : >"$work/w$b"; : >"$work/s$b"; done
  for ((k = 0; k < runs; k++)); do
    for b in "${!builds[@]}"; do
      read -r u w < <(measure "${builds[$b]}" -t 1 -r "$data/given.fa" -i "$data/reads.bam" "${region[@]}" \
        --algo Genotyper --given "$data/given$count.vcf.gz" "$work/out$b.vcf.gz")
      if [ "$u" = status ]; then
        # The driver itself must not fail; another build's failure is a figure.
        [ "$b" = 0 ] && { cat "$work/err" >&2; exit 1; }
        echo "$w" >>"$work/s$b"
        continue
      fi
      echo "$u" >>"$work/u$b"
      echo "$w" >>"$work/w$b"
    done
  done
  if [ -n "$other" ] && [ ! -s "$work/s1" ] &&
    ! cmp -s <(bgzip -dc "$work/out0.vcf.gz" | grep -v '^#') <(bgzip -dc "$work/out1.vcf.gz" | grep -v '^#'); then
    echo "records differ: $key" >&2
    exit 1
  fi
  for b in "${!builds[@]}"; do
    name=$([ "$b" = 0 ] && echo driver || echo other)
    if [ -s "$work/u$b" ]; then
      user["$key $b"]=$(median <"$work/u$b")
      wall["$key $b"]=$(median <"$work/w$b")
      printf '%-10s records %-9s %-15s user %6.2f s  wall %6.2f s' "$name" "$count" "$label" "${user["$key $b"]}" \
        "${wall["$key $b"]}"
    else
      printf '%-10s records %-9s %-15s' "$name" "$count" "$label"
    fi
    [ -s "$work/s$b" ] && printf '  failed %d of %d runs, status %s' "$(wc -l <"$work/s$b")" "$runs" \
      "$(sort -u "$work/s$b" | paste -sd, -)"
    printf '\n'
  done
done
for region in --interval --shard; do
  printf 'driver %-11s N over N/100: user %.2f, wall %.2f\n' "$region" \
    "$(echo "${user["$n $region 0"]} / (${user["$((n / 100)) $region 0"]} + 0.001)" | bc -l)" \
    "$(echo "${wall["$n $region 0"]} / (${wall["$((n / 100)) $region 0"]} + 0.001)" | bc -l)"
done
