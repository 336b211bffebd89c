#!/bin/bash
# Compares BGZF compression and decompression throughput with bgzip on one
# generated text file, at one level (default 6), with one thread and with N
# threads.
# Prints times and ratios (bgzip time / our time: above 1 means faster).
#
# Usage: bench/bgzf_vs_bgzip.sh [BUILD_DIR] [SIZE_MB] [THREADS] [LEVEL]
# BUILD_DIR must be configured with -DBUILD_BENCH=ON (default build-bench).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

build=${1:-build-bench}
size_mb=${2:-300}
threads=${3:-$(at_most 8)}
level=${4:-6}
bench=$build/bench/BgzfBench
[ -x "$bench" ] || { echo "missing $bench (configure with -DBUILD_BENCH=ON)" >&2; exit 1; }
command -v bgzip >/dev/null || { echo "bgzip not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.txt

# 20 MB of distinct VCF-like lines, repeated to the wanted size (the deflate
# window is 32 KB, so the repetition does not make blocks easier).
python3 - "$work/chunk.txt" <<'PY'
import random, sys
random.seed(7)
pos = 10000
out = []
size = 0
while size < 20 * 1024 * 1024:
    pos += random.randrange(300)
    line = "chr7\t%d\t.\t%s\t%s\t%.1f\tPASS\tDP=%d;MQ=60\tGT:AD:DP:GQ\t0/1:%d,%d:%d:99\n" % (
        pos, random.choice("ACGT"), random.choice("ACGT"), random.randrange(3000) / 10.0,
        random.randrange(90), random.randrange(40), random.randrange(40), random.randrange(80))
    out.append(line)
    size += len(line)
open(sys.argv[1], "w").write("".join(out))
PY
: > "$input"
while [ "$(stat -c %s "$input")" -lt $((size_mb * 1024 * 1024)) ]; do cat "$work/chunk.txt" >> "$input"; done
truncate -s $((size_mb * 1024 * 1024)) "$input"
cat "$input" > /dev/null  # warm the page cache

timeit() {
  local t0=$EPOCHREALTIME
  "$@"
  awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'
}

t_bgzip_1=$(timeit bash -c "bgzip -l $level -@1 -c '$input' > '$work/b1.gz'")
t_bgzip_n=$(timeit bash -c "bgzip -l $level -@$threads -c '$input' > '$input.gz'")
t_bgzip_d=$(timeit bash -c "bgzip -dc '$input.gz' > /dev/null")
t_bgzip_dn=$(timeit bash -c "bgzip -@$threads -dc '$input.gz' > /dev/null")

json=$work/ours.json
BGZF_BENCH_INPUT=$input BGZF_BENCH_THREADS=$threads BGZF_BENCH_LEVEL=$level "$bench" --benchmark_filter='BM_BgzfFile' --benchmark_format=json > "$json" 2>/dev/null
read -r t_ours_1 t_ours_n t_ours_d < <(python3 - "$json" "$threads" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] / 1000.0 for b in json.load(open(sys.argv[1]))["benchmarks"]}
def get(prefix):
    return next(v for k, v in runs.items() if k.startswith(prefix))
print(get("BM_BgzfFileCompress/0/"), get("BM_BgzfFileCompress/-1/"), get("BM_BgzfFileDecompress"))
PY
)
bgzip -t "$input.bench.gz"

ours_size=$(stat -c %s "$input.bench.gz")
bgzip_size=$(stat -c %s "$input.gz")
printf '%s MB text, level %s, %s threads\n' "$size_mb" "$level" "$threads"
printf '%-28s %10s %10s %8s\n' "" "bgzip s" "ours s" "ratio"
row() { awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-28s %10.2f %10.2f %8.2f\n", l, a, b, a / b }'; }
row "compress, 1 thread" "$t_bgzip_1" "$t_ours_1"
row "compress, $threads threads" "$t_bgzip_n" "$t_ours_n"
row "decompress (bgzip 1 thread)" "$t_bgzip_d" "$t_ours_d"
row "decompress (bgzip -@$threads)" "$t_bgzip_dn" "$t_ours_d"
printf 'compressed size: bgzip %s, ours %s bytes\n' "$bgzip_size" "$ours_size"
