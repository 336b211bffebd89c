#!/bin/bash
# What --merge costs as the parts grow many: the shipped sample's Haplotyper
# run cut into N shards of NC_016833.1 (the small contigs with the last),
# for each N of COUNTS (default "200 1000 2000"), written as plain .vcf
# parts (JOBS runs at once, default 3); then the merge of the N parts,
# REPEAT times (default 5). Prints per N the median wall time of the merge
# and, where strace is installed, how many calls the merge makes that look
# a file up by name or handle (stat, lstat, fstat, newfstatat, statx): a
# part given twice is found with one look-up a part, so both grow with N,
# not N squared. With a second driver, its figures beside (the parts are
# made by the first).
#
#   bench/merge_many_parts.sh [DRIVER [DRIVER2]]    (default build/driver)
#
# The parts are made in a scratch folder that is removed after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-$root/build/driver}
second=${2:-}
counts=${COUNTS:-200 1000 2000}
repeat=${REPEAT:-5}
jobs=${JOBS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$root/data/ref.fa
bam=$root/data/sample.bam
length=215774
stats=trace=stat,lstat,fstat,newfstatat,statx

# The --shard value of shard i (0-based) of n.
shard() {
  local i=$1 n=$2
  local from=$(( i * length / n + 1 )) to=$(( (i + 1) * length / n ))
  if (( i == n - 1 )); then
    echo "NC_016833.1:$from-$length,NC_016823.1,NC_016834.1"
  else
    echo "NC_016833.1:$from-$to"
  fi
}

# Writes the n parts into $work/n$n/.
make_parts() {
  local n=$1 i
  mkdir -p "$work/n$n"
  for ((i = 0; i < n; i++)); do printf '%s\n%s\n' "$(shard "$i" "$n")" "$work/n$n/$i.vcf"; done |
    xargs -d '\n' -n 2 -P "$jobs" sh -c '"$0" -t 1 -r "$1" -i "$2" --shard "$3" --algo Haplotyper "$4" \
      >/dev/null 2>"$4.err" || { cat "$4.err" >&2; exit 255; }' "$first" "$ref" "$bam"
}

# The median wall seconds of REPEAT merges by driver $1 of the parts $2...
median() {
  local driver=$1; shift
  local times=() r t0 t1
  for ((r = 0; r < repeat; r++)); do
    t0=$(date +%s.%N)
    "$driver" --algo Haplotyper --merge "$work/out.vcf" "$@" >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; exit 1; }
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (repeat + 1) / 2 ))p"
}

# The look-ups by name or handle of one merge by driver $1 of the parts $2...
lookups() {
  local driver=$1; shift
  if ! command -v strace >/dev/null; then echo "-"; return; fi
  strace -f -c -o "$work/strace" -e "$stats" "$driver" --algo Haplotyper --merge "$work/out.vcf" "$@" \
    >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '$NF == "total" {print $4}' "$work/strace"
}

printf '%6s %12s %10s' "parts" "look-ups" "seconds"
[ -n "$second" ] && printf ' %12s %10s' "look-ups 2" "seconds 2"
echo
for n in $counts; do
  make_parts "$n"
  list=()
  for ((i = 0; i < n; i++)); do list+=("$work/n$n/$i.vcf"); done
  printf '%6d %12s %10.3f' "$n" "$(lookups "$first" "${list[@]}")" "$(median "$first" "${list[@]}")"
  if [ -n "$second" ]; then
    printf ' %12s %10.3f' "$(lookups "$second" "${list[@]}")" "$(median "$second" "${list[@]}")"
  fi
  echo
  rm -rf "$work/n$n"
done
