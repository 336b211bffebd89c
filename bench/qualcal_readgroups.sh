#!/bin/bash
# QualCal's cost against the number of read groups: the example's reads
# (data/sample.bam) spread round-robin over N read groups of one sample, each
# group its own platform unit (so its own table), then counted with known
# sites at several thread counts. Prints wall time and peak memory per run,
# the memory each added read group costs (from the smallest to the largest
# N, per thread count) and, per N, the cost of applying the table ("-q" with
# ReadWriter at the largest thread count).
#
# Usage: bench/qualcal_readgroups.sh [DRIVER] [N...]
# N defaults to "1 50 200 500"; threads are 1, 4 and 8 (at most JOBS).
# Each QualCal run is repeated REPEAT times (default 3): the fastest wall
# time and the largest peak memory are shown, which keeps a shared machine's
# noise out of the figures. KEEP_TABLES=DIR copies each table written there
# as rgN.tN.table.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 50 200 500)
read -r -a threads <<<"$(at_most_list 1 4 8)"
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
for f in data/ref.fa data/sample.bam data/truth.vcf.gz; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The example's reads over n read groups: its own @RG lines give way to n
# new ones, and each read's RG tag names group (record number mod n) + 1.
make_input() {
  local n=$1 out=$work/rg$1.bam
  samtools view -h data/sample.bam | awk -v n="$n" 'BEGIN { OFS = "\t" }
    /^@RG/ { next }
    /^@/ && !/^@(HD|SQ)/ || !/^@/ {
      if (!added) {
        for (i = 1; i <= n; ++i)
          printf "@RG\tID:lane%d\tSM:small1\tLB:small1-lib1\tPL:ILLUMINA\tPU:FLOWCELL.%d\n", i, i
        added = 1
      }
    }
    /^@/ { print; next }
    {
      tag = "RG:Z:lane" (reads++ % n + 1)
      found = 0
      for (i = 12; i <= NF; ++i) if ($i ~ /^RG:Z:/) { $i = tag; found = 1 }
      if (!found) $(NF + 1) = tag
      print
    }' | samtools view -b -o "$out" -
  samtools index "$out"
}

repeat=${REPEAT:-3}
case "$repeat" in '' | *[!0-9]* | 0) echo "REPEAT wants a positive number, got '$repeat'" >&2; exit 2 ;; esac

# Wall seconds and peak RSS (KiB) of a command, from GNU time's format.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

# The fastest wall time and the largest peak RSS of REPEAT runs.
measure_repeated() {
  local i s k best_s="" best_k=0
  for ((i = 0; i < repeat; ++i)); do
    read -r s k < <(measure "$@")
    if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc)" = 1 ]; then best_s=$s; fi
    [ "$k" -gt "$best_k" ] && best_k=$k
  done
  echo "$best_s $best_k"
}

declare -A secs kib
printf "%6s %7s %9s %9s\n" groups threads seconds "peak MB"
for n in "${counts[@]}"; do
  make_input "$n"
  for t in "${threads[@]}"; do
    read -r s k < <(measure_repeated "$driver" -t "$t" -r data/ref.fa -i "$work/rg$n.bam" --algo QualCal \
      -k data/truth.vcf.gz "$work/rg$n.table")
    secs[$n.$t]=$s
    kib[$n.$t]=$k
    printf "%6d %7d %9.2f %9.1f\n" "$n" "$t" "$s" "$(echo "$k / 1024" | bc -l)"
    if [ -n "${KEEP_TABLES:-}" ]; then
      mkdir -p "$KEEP_TABLES"
      cp "$work/rg$n.table" "$KEEP_TABLES/rg$n.t$t.table"
    fi
  done
done

first=${counts[0]}
last=${counts[${#counts[@]} - 1]}
if [ "$last" -gt "$first" ]; then
  echo
  for t in "${threads[@]}"; do
    printf "threads %d: %.1f kB per added read group (%d to %d groups), time x%.2f\n" "$t" \
      "$(echo "(${kib[$last.$t]} - ${kib[$first.$t]}) * 1.024 / ($last - $first)" | bc -l)" "$first" "$last" \
      "$(echo "${secs[$last.$t]} / ${secs[$first.$t]}" | bc -l)"
  done
fi

echo
t=${threads[${#threads[@]} - 1]}
for n in "${counts[@]}"; do
  read -r s k < <(measure "$driver" -t "$t" -r data/ref.fa -i "$work/rg$n.bam" -q "$work/rg$n.table" \
    --algo ReadWriter "$work/out.bam")
  printf "ReadWriter -q, %d groups, threads %d: %.2f s, peak %.1f MB (table %d kB)\n" "$n" "$t" "$s" \
    "$(echo "$k / 1024" | bc -l)" $(($(stat -c %s "$work/rg$n.table") / 1024))
done
