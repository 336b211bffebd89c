#!/bin/bash
# Times "driver --algo ReadWriter" against "samtools view -b --write-index"
# on the same BAM at 1, 2, 4 and JOBS threads (bench/jobs.sh: every
# processor unless set), in paired runs that alternate
# the two (ours, samtools, ours, ...), so that a machine whose speed drifts
# moves both sides of a pair alike.
#
# For each thread count it prints the medians of our wall and CPU seconds
# (user + system), samtools' likewise, the median of the pairwise ratios
# ours / samtools (below 1 means we are faster or cheaper), our CPU
# utilisation, CPU seconds / (wall seconds x threads), which says how much
# of the time the threads we asked for were busy, and both peak memories.
# The outputs' records are compared once per thread count.
#
# On a shared machine, PIN=1 runs each thread count t on t cores only
# (taskset -c, the first t of CPUS, default cores 0 to JOBS - 1), both programs alike,
# so that other work cannot lend us or samtools more cores than threads; the
# load average (1 minute) before and after each row is printed beside it, as
# utilisation figures taken under load mean little. On such a machine,
# bench/thread_busy.py T build/driver -t T ... tells how long the pool
# threads slept by themselves, which load does not change.
#
# Usage: bench/readwriter_vs_samtools.sh [DRIVER] [BAM REF] [RUNS]
# BAM REF: an indexed, coordinate-sorted BAM and its reference (with .fai),
# e.g. the bacterial benchmark set of bench/inputs.sh; without them the input
# is data/sample.bam repeated 60 times (reads renamed per copy) and sorted.
# RUNS pairs per thread count (default 3). THREADS="1 2 4" overrides the
# thread counts; DRIVER_ARGS adds driver options; PIN=1 and CPUS="0-3" or
# "0,2,4,6" pin as above; PROFILE=DIR keeps our standard error (the run
# summary and profile counters) of every run in DIR.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
bam=${2:-}
ref=${3:-data/ref.fa}
runs=${4:-3}
all=$JOBS
threads=${THREADS:-$(at_most_list 1 2 4 "$all")}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }
pin=${PIN:-0}
if [ "$pin" = 1 ]; then
  command -v taskset >/dev/null || { echo "taskset not found (Debian package util-linux)" >&2; exit 1; }
  # CPUS as a list of single cores.
  cores=$(echo "${CPUS:-0-$((all - 1))}" | tr ',' '\n' |
    awk -F- 'NF == 2 {for (c = $1; c <= $2; ++c) print c; next} {print $1}')
fi
[ -z "${PROFILE:-}" ] || mkdir -p "$PROFILE"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$bam" ]; then
  bam=$work/in.bam
  samtools view -H data/sample.bam > "$work/body.sam"
  for i in $(seq 1 60); do
    samtools view data/sample.bam | awk -v c="$i" 'BEGIN{OFS="\t"} {$1 = "c" c "_" $1; print}'
  done >> "$work/body.sam"
  samtools sort -@ "$all" -o "$bam" "$work/body.sam" 2>/dev/null
  samtools index "$bam"
  rm -f "$work/body.sam"
fi
reads=$(samtools idxstats "$bam" | awk '{s += $3 + $4} END {print s}')
cat "$bam" > /dev/null

# The taskset prefix for t threads (none without PIN=1).
pinned() {
  [ "$pin" = 1 ] || return 0
  echo taskset -c "$(echo "$cores" | head -n "$1" | paste -sd, -)"
}

load() { cut -d' ' -f1 /proc/loadavg; }

# "wall cpu peakKiB" of one run; ERR names where its standard error goes.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"${ERR:-$work/err.log}" ||
    { cat "${ERR:-$work/err.log}" >&2; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$log"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "reads: $reads, $runs paired runs per thread count$([ "$pin" = 1 ] && echo ", pinned (taskset)")"
echo "medians; ratios are ours / samtools per pair; utilisation = our CPU s / (wall s x threads)"
printf "%7s | %8s %8s | %8s %8s | %10s %10s | %11s | %9s %9s | %s\n" threads "ours s" "cpu s" "sam s" "cpu s" \
  "wall ratio" "cpu ratio" "utilisation" "ours MiB" "sam MiB" "load before/after"
for t in $threads; do
  : > "$work/rows"
  before=$(load)
  for r in $(seq 1 "$runs"); do
    read -r ow oc om < <(ERR=${PROFILE:+$PROFILE/t$t.run$r.err} measure $(pinned "$t") "$driver" -t "$t" \
      ${DRIVER_ARGS:-} -r "$ref" -i "$bam" --algo ReadWriter "$work/o.bam")
    read -r sw sc sm < <(measure $(pinned "$t") samtools view -b -@ "$t" -o "$work/s.bam" --write-index "$bam")
    echo "$ow $oc $om $sw $sc $sm" >> "$work/rows"
  done
  col() { awk -v c="$1" '{print $c}' "$work/rows" | median; }
  ratio() { awk -v a="$1" -v b="$2" '{print $a / $b}' "$work/rows" | median; }
  util=$(awk -v t="$t" '{print $2 / ($1 * t)}' "$work/rows" | median)
  printf "%7s | %8.2f %8.2f | %8.2f %8.2f | %10.2f %10.2f | %10.0f%% | %9.0f %9.0f | %s/%s\n" "$t" "$(col 1)" \
    "$(col 2)" "$(col 4)" "$(col 5)" "$(ratio 1 4)" "$(ratio 2 5)" "$(awk -v u="$util" 'BEGIN {print u * 100}')" \
    "$(awk -v k="$(col 3)" 'BEGIN {print k / 1024}')" "$(awk -v k="$(col 6)" 'BEGIN {print k / 1024}')" \
    "$before" "$(load)"
  cmp <(samtools view "$work/s.bam" | md5sum) <(samtools view "$work/o.bam" | md5sum) >/dev/null ||
    { echo "outputs differ" >&2; exit 1; }
done
