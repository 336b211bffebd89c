#!/bin/bash
# Compares BAM decoding speed with `samtools view -c` (one thread each) on
# one BAM of a few million reads made by concatenating copies of
# data/sample.bam. Prints records/s of both and the ratio (ours / samtools:
# above 1 means faster).
#
# Usage: bench/bam_decode_vs_samtools.sh [BUILD_DIR] [COPIES]
# BUILD_DIR must be configured with -DBUILD_BENCH=ON (default build-bench).
set -euo pipefail

build=${1:-build-bench}
copies=${2:-50}
here=$(cd "$(dirname "$0")/.." && pwd)
bench=$build/bench/BamDecodeBench
[ -x "$bench" ] || { echo "missing $bench (configure with -DBUILD_BENCH=ON)" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/big.bam
args=()
for _ in $(seq "$copies"); do args+=("$here/data/sample.bam"); done
samtools cat -o "$input" "${args[@]}"
cat "$input" > /dev/null  # warm the page cache

t0=$EPOCHREALTIME
records=$(samtools view -c "$input")
t_samtools=$(awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')

json=$work/ours.json
BAM_DECODE_INPUT=$input "$bench" --benchmark_filter='BM_BamDecode' --benchmark_format=json > "$json" 2>/dev/null
python3 - "$json" "$records" "$t_samtools" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
records, t_sam = int(sys.argv[2]), float(sys.argv[3])
sam_rate = records / t_sam
print("records: %d" % records)
print("samtools view -c: %.3f s, %.0f records/s" % (t_sam, sam_rate))
for name in ("BM_BamDecodeFile", "BM_BamDecodeToReads"):
    b = next(v for k, v in runs.items() if k.startswith(name))
    rate = b["records/s"]
    print("%-20s %.3f s, %.0f records/s, ratio %.2f" % (name + ":", b["real_time"] / 1000.0, rate, rate / sam_rate))
PY
