#!/usr/bin/env bash
# Times RNASplitReadsAtJunction against ReadWriter on the same RNA-like BAM
# (tests/algo/rna/rna_fixture.py at scale: PAIRS random pairs, about a third
# of the first reads spliced, over data/ref.fa), both at THREADS threads, one
# run each. Prints both times, the ratio (split / copy: the cost of
# splitting and clipping over plain copying) and the peak memory of each.
#
# Usage: bench/rna_split_vs_readwriter.sh [DRIVER] [PAIRS] [THREADS]
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pairs=${2:-150000}
threads=${3:-$(at_most 8)}
ref=$here/data/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/tests/algo/rna/rna_fixture.py" "$ref" "$work/rna.bam" --random "$pairs"
cat "$work/rna.bam" > /dev/null  # warm the page cache
echo "input records: $(samtools view -c "$work/rna.bam")"

run() {  # NAME ALGO [ARGS...]: prints "SECONDS KIB"
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" \
    "$driver" -t "$threads" -r "$ref" -i "$work/rna.bam" --algo "$@" > /dev/null 2> "$work/$name.err"
  cat "$work/$name.time"
}
read -r t_copy m_copy < <(run copy ReadWriter "$work/copy.bam")
read -r t_split m_split < <(run split RNASplitReadsAtJunction --reassign_mapq 255:60 "$work/split.bam")
echo "output records: $(samtools view -c "$work/split.bam")"
printf 'ReadWriter:              %.2f s, peak %d KiB\n' "$t_copy" "$m_copy"
printf 'RNASplitReadsAtJunction: %.2f s, peak %d KiB\n' "$t_split" "$m_split"
awk -v a="$t_split" -v b="$t_copy" 'BEGIN { printf "split / copy: %.2f\n", a / b }'
grep '^max ' "$work/split.err"
