#!/bin/bash
# Times the per-target read counts of the "CNV" algorithm (coverage only)
# next to `samtools bedcov -c -g 0x100`, whose filter then drops the same
# reads (unmapped, failing quality checks, duplicates), on 2,000 generated
# targets over the bacterial benchmark set (bench/inputs.sh). Runs ours at 1 and
# 8 threads (at most JOBS, bench/jobs.sh), checks that the counts agree, and prints the wall-clock ratios
# (samtools / ours: above 1 means ours is faster).
#
# Usage: bench/cnv_coverage_vs_samtools.sh [DRIVER] [DATA_DIR]
# DATA_DIR holds ref.fa(.fai) and sample.bam(.bai); default: the bacterial
# set, made on first use.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
large=${2:-}
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
. "$here/bench/inputs.sh"
[ -n "$large" ] || large=$(bench_input bacterial)

many=$(at_most 8)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 2,000 targets of 100 to 400 bases spread over the contigs by length, at
# least 250 bases from each end.
python3 - "$large/ref.fa.fai" > "$work/t.bed" <<'PY'
import random, sys
random.seed(5)
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(sys.argv[1])]
total = sum(n for _, n in contigs)
k = 0
for name, n in contigs:
    count = max(1, round(2000 * n / total)) if n > 4000 else 0
    if count == 0:
        continue
    starts = sorted(random.sample(range(250, n - 650), count))
    last = 0
    for s in starts:
        if s < last:
            continue
        e = s + random.randint(100, 400)
        print("%s\t%d\t%d\tT%d" % (name, s, e, k))
        k += 1
        last = e
PY
echo "targets: $(wc -l < "$work/t.bed")"
cat "$large/sample.bam" > /dev/null

run() {  # label, command...
  local t0=$EPOCHREALTIME
  "${@:2}"
  awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'
}

t1=$(run ours1 "$driver" -t 1 -r "$large/ref.fa" -i "$large/sample.bam" --algo CNV --target "$work/t.bed" \
  --create_coverage "$work/cov1.tsv" 2> /dev/null)
t8=$(run ours8 "$driver" -t "$many" -r "$large/ref.fa" -i "$large/sample.bam" --algo CNV --target "$work/t.bed" \
  --create_coverage "$work/cov8.tsv" 2> /dev/null)
cmp -s "$work/cov1.tsv" "$work/cov8.tsv" || { echo "1 and $many threads disagree" >&2; exit 1; }
tail -n +4 "$work/cov1.tsv" | cut -f 1-4 > "$work/final.bed"
ts=$(run samtools bash -c "samtools bedcov -c -g 0x100 '$work/final.bed' '$large/sample.bam' > '$work/bedcov.txt'")
if ! diff -q <(tail -n +4 "$work/cov1.tsv" | cut -f 5) <(cut -f 6 "$work/bedcov.txt") > /dev/null; then
  echo "counts differ from samtools bedcov" >&2
  exit 1
fi
echo "targets after padding and merging: $(wc -l < "$work/final.bed")"
echo "samtools bedcov -c: ${ts} s"
echo "CNV -t 1: ${t1} s, ratio $(awk -v a="$ts" -v b="$t1" 'BEGIN { printf "%.2f", a / b }')"
echo "CNV -t $many: ${t8} s, ratio $(awk -v a="$ts" -v b="$t8" 'BEGIN { printf "%.2f", a / b }')"
