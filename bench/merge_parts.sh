#!/bin/bash
# What --merge costs, by the kinds of its parts and output: the shipped
# sample's Haplotyper run cut into SHARDS shards (default 40) of
# NC_016833.1 (the small contigs with the last), as gVCF and as VCF parts,
# each compressed (.vcf.gz with .tbi) and plain (.vcf with .idx); then every
# merge of parts of one kind into an output of either kind, and of a mix
# (odd parts compressed, even ones plain), REPEAT times (default 15). Prints
# the median wall time of each merge; with a second driver, beside it the
# other's median and the ratio (second / first).
#
#   bench/merge_parts.sh [DRIVER [DRIVER2]]    (default build/driver)
#
# The parts are made with DRIVER in a scratch folder that is removed after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-$root/build/driver}
second=${2:-}
shards=${SHARDS:-40}
repeat=${REPEAT:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$root/data/ref.fa
bam=$root/data/sample.bam
length=215774

# The --shard value of shard i (0-based).
shard() {
  local i=$1 step=$(( (length + shards - 1) / shards ))
  local from=$(( i * step + 1 )) to=$(( (i + 1) * step ))
  (( to > length )) && to=$length
  if (( i == shards - 1 )); then
    echo "NC_016833.1:$from-$length,NC_016823.1,NC_016834.1"
  else
    echo "NC_016833.1:$from-$to"
  fi
}

for kind in vcf gvcf; do
  mode=""; [ "$kind" = gvcf ] && mode="--emit_mode gvcf"
  for ((i = 0; i < shards; i++)); do
    for ext in vcf vcf.gz; do
      # shellcheck disable=SC2086
      "$first" -t 1 -r "$ref" -i "$bam" --shard "$(shard "$i")" --algo Haplotyper $mode "$work/$kind.$i.$ext" \
        >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    done
  done
done

# The median wall seconds of REPEAT merges by driver $1 into $2 of the parts $3...
median() {
  local driver=$1 out=$2; shift 2
  local times=()
  for ((r = 0; r < repeat; r++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$driver" --algo Haplotyper --merge "$out" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (repeat + 1) / 2 ))p"
}

printf '%-34s %10s' "merge" "$(basename "$first")"
[ -n "$second" ] && printf ' %10s %7s' "$(basename "$second")" "ratio"
echo
for kind in vcf gvcf; do
  for parts in plain packed mixed; do
    list=()
    for ((i = 0; i < shards; i++)); do
      case $parts in
        plain) list+=("$work/$kind.$i.vcf") ;;
        packed) list+=("$work/$kind.$i.vcf.gz") ;;
        mixed) if (( i % 2 )); then list+=("$work/$kind.$i.vcf.gz"); else list+=("$work/$kind.$i.vcf"); fi ;;
      esac
    done
    for out in vcf vcf.gz; do
      a=$(median "$first" "$work/out.$out" "${list[@]}")
      printf '%-34s %10.4f' "$kind, $parts parts into .$out" "$a"
      if [ -n "$second" ]; then
        b=$(median "$second" "$work/out.$out" "${list[@]}")
        printf ' %10.4f %7.3f' "$b" "$(echo "$b / $a" | bc -l)"
      fi
      echo
    done
  done
done
