#!/bin/bash
# What --merge costs as the parts grow many: the shipped sample's run of
# ALGO (Haplotyper, the default, or QualCal) cut into N shards of
# NC_016833.1 (the small contigs with the last), for each N of COUNTS
# (default "200 1000 2000"), written as plain .vcf parts or QualCal's
# partial tables (JOBS runs at once, default 3); then the merge of the N
# parts, REPEAT times (default 5). Prints per N the median wall and user
# seconds of the merge and, where strace is installed, how many calls the
# merge makes that look a file up by name or handle (stat, lstat, fstat,
# newfstatat, statx): a part given twice is found with one look-up a part,
# so both grow with N, not N squared. With a second driver, its figures
# beside (the parts are made by the first); with PAIRED=1 the two drivers'
# merges alternate, REPEAT pairs of them. A QualCal part holds the tables of
# its shard (6 MB of the sample's): 1,024 of them take 6.5 GB of the scratch
# folder.
#
#   bench/merge_many_parts.sh [DRIVER [DRIVER2]]    (default build/driver)
#   ALGO=QualCal COUNTS=1024 PAIRED=1 bench/merge_many_parts.sh build/driver OTHER_DRIVER
#
# The parts are made in a scratch folder that is removed after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-$root/build/driver}
second=${2:-}
counts=${COUNTS:-200 1000 2000}
repeat=${REPEAT:-5}
jobs=${JOBS:-3}
algo=${ALGO:-Haplotyper}
paired=${PAIRED:-0}
case $algo in
  Haplotyper) ext=vcf ;;
  QualCal) ext=part ;;
  *) echo "ALGO is Haplotyper or QualCal, not $algo" >&2; exit 1 ;;
esac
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
  for ((i = 0; i < n; i++)); do printf '%s\n%s\n' "$(shard "$i" "$n")" "$work/n$n/$i.$ext"; done |
    xargs -d '\n' -n 2 -P "$jobs" sh -c '"$0" -t 1 -r "$1" -i "$2" --shard "$4" --algo "$3" "$5" \
      >/dev/null 2>"$5.err" || { cat "$5.err" >&2; exit 255; }' "$first" "$ref" "$bam" "$algo"
  rm -f "$work/n$n/"*.err
}

# One merge by driver $1 of the parts $3...; appends its wall and user
# seconds as a line of the file $work/times.$2.
merge_once() {
  local driver=$1 index=$2; shift 2
  local TIMEFORMAT='%R %U'
  { time "$driver" --algo "$algo" --merge "$work/out.$ext" "$@" >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; exit 1; }; } 2>>"$work/times.$index"
}

# The median of column $2 of the file $1.
median_of() {
  local rows
  rows=$(wc -l < "$1")
  awk -v c="$2" '{print $c}' "$1" | sort -g | sed -n "$(( (rows + 1) / 2 ))p"
}

# The look-ups by name or handle of one merge by driver $1 of the parts $2...
lookups() {
  local driver=$1; shift
  if ! command -v strace >/dev/null; then echo "-"; return; fi
  strace -f -c -o "$work/strace" -e "$stats" "$driver" --algo "$algo" --merge "$work/out.$ext" "$@" \
    >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '$NF == "total" {print $4}' "$work/strace"
}

printf '%6s %12s %10s %10s' "parts" "look-ups" "wall s" "user s"
[ -n "$second" ] && printf ' %12s %10s %10s' "look-ups 2" "wall s 2" "user s 2"
echo
for n in $counts; do
  make_parts "$n"
  list=()
  for ((i = 0; i < n; i++)); do list+=("$work/n$n/$i.$ext"); done
  rm -f "$work/times.1" "$work/times.2"
  if [ -n "$second" ] && [ "$paired" = 1 ]; then
    for ((r = 0; r < repeat; r++)); do
      merge_once "$first" 1 "${list[@]}"
      merge_once "$second" 2 "${list[@]}"
    done
  else
    for ((r = 0; r < repeat; r++)); do merge_once "$first" 1 "${list[@]}"; done
    if [ -n "$second" ]; then
      for ((r = 0; r < repeat; r++)); do merge_once "$second" 2 "${list[@]}"; done
    fi
  fi
  printf '%6d %12s %10.3f %10.3f' "$n" "$(lookups "$first" "${list[@]}")" "$(median_of "$work/times.1" 1)" \
    "$(median_of "$work/times.1" 2)"
  if [ -n "$second" ]; then
    printf ' %12s %10.3f %10.3f' "$(lookups "$second" "${list[@]}")" "$(median_of "$work/times.2" 1)" \
      "$(median_of "$work/times.2" 2)"
  fi
  echo
  rm -rf "$work/n$n"
done
