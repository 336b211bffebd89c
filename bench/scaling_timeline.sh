#!/bin/bash
# Thread scaling of one caller: PAIRS alternating runs at -t 1 and -t T give
# median wall and CPU (user + sys) seconds, the speed-up (median -t 1 wall /
# median -t T wall, and the median of the pairs' own ratios) and the CPU
# inflation (CPU at -t T / CPU at -t 1: above 1, the threads do more work or
# slower work than one thread alone). Then one run at -t T under
# bench/run_timeline.py shows where its wall time goes: start-up before the
# first line, the pool's ramp-up, the last shards, the tail after the last
# hand-off.
#
# Usage: bench/scaling_timeline.sh [DRIVER] [DATA_DIR [T]]
#   DATA_DIR holds ref.fa(.fai) and sample.bam(.bai) (default: the human
#   benchmark set of bench/inputs.sh, made on first use). T defaults to 8.
#   PAIRS=5; ALGO="--algo Haplotyper" (any algo arguments, the output file
#   is added); CPUS="2-7" runs everything under taskset on those CPUs
#   (default: no pinning).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
if [ $# -ge 2 ] && [ -x "$1" ] && [ ! -d "$1" ]; then
  driver=$(realpath "$1")
  shift
else
  driver=$(realpath build/driver)
fi
data=${1:-}
if [ -z "$data" ]; then
  . bench/inputs.sh
  data=$(bench_input human)
fi
threads=${2:-$(at_most 8)}
pairs=${PAIRS:-5}
algo=${ALGO:---algo Haplotyper}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# one T: appends "wall cpu" to $work/T.runs
one() {
  local t=$1
  # shellcheck disable=SC2086
  "${pin[@]}" /usr/bin/time -f "%e %U %S" -o "$work/time" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" \
    $algo "$work/out$t.vcf.gz" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ print $1, $2 + $3 }' "$work/time" >>"$work/$t.runs"
}

for ((p = 0; p < pairs; ++p)); do
  one 1
  one "$threads"
done
paste "$work/1.runs" "$work/$threads.runs" | awk '{ print $1 / $3, $4 / $2 }' >"$work/ratios"
w1=$(cut -d' ' -f1 "$work/1.runs" | median)
c1=$(cut -d' ' -f2 "$work/1.runs" | median)
wt=$(cut -d' ' -f1 "$work/$threads.runs" | median)
ct=$(cut -d' ' -f2 "$work/$threads.runs" | median)
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %9s %9s\n' "" "wall s" "CPU s"
printf '%-6s %9.2f %9.2f\n' "-t 1" "$w1" "$c1"
printf '%-6s %9.2f %9.2f\n' "-t $threads" "$wt" "$ct"
printf 'speed-up %.2fx (pairs median %.2fx), CPU inflation %.2fx (pairs median %.2fx), %d pairs\n' \
  "$(echo "$w1 / $wt" | bc -l)" "$(cut -d' ' -f1 "$work/ratios" | median)" \
  "$(echo "$ct / $c1" | bc -l)" "$(cut -d' ' -f2 "$work/ratios" | median)" "$pairs"
echo
# shellcheck disable=SC2086
"${pin[@]}" python3 bench/run_timeline.py "$threads" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
  $algo "$work/timeline.vcf.gz"
