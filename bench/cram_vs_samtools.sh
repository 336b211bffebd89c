#!/bin/bash
# Times reading CRAM: "driver -i in.cram --algo ReadWriter out.bam" against
# "samtools view -b -T REF -o out.bam in.cram", for CRAM 3.0 and 2.1 copies
# (made by samtools) of one BAM, at 1 thread and at all threads, one run
# each. Prints wall seconds, the ratio ours / samtools (below 1 means we are
# faster) and both peak memories; the outputs' records are compared.
# Then times writing CRAM the same way: "driver -i in.bam --algo ReadWriter
# out.cram" against "samtools view -C --write-index", at 2.1 and 3.0, with
# both output sizes.
#
# Usage: bench/cram_vs_samtools.sh [DRIVER] [BAM REF]
# BAM REF: an indexed, coordinate-sorted BAM and its reference (with .fai),
# e.g. the set data/make-large.sh OUTDIR makes; without them the input is
# data/sample.bam repeated 60 times (reads renamed per copy) and sorted.
# THREADS="1 4" overrides the thread counts.
set -euo pipefail
cd "$(dirname "$0")/.."

driver=${1:-build/driver}
bam=${2:-}
ref=${3:-data/ref.fa}
all=$(nproc)
threads=${THREADS:-"1 $all"}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }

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

# "wall peakKiB" of one run.
measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

echo "reads: $reads"
printf "%7s %7s | %8s %8s | %6s | %9s %9s\n" version threads "ours s" "sam s" ratio "ours MiB" "sam MiB"
for v in 3.0 2.1; do
  cram=$work/in$v.cram
  samtools view -C -@ "$all" -T "$ref" --output-fmt-option version=$v -o "$cram" "$bam"
  samtools index "$cram"
  cat "$cram" > /dev/null
  for t in $threads; do
    read -r ow om < <(measure "$driver" -t "$t" -r "$ref" -i "$cram" --algo ReadWriter "$work/o.bam")
    read -r sw sm < <(measure samtools view -@ "$t" -b -T "$ref" -o "$work/s.bam" "$cram")
    printf "%7s %7s | %8.2f %8.2f | %6.2f | %9.0f %9.0f\n" "$v" "$t" "$ow" "$sw" \
      "$(awk -v a="$ow" -v b="$sw" 'BEGIN {print a / b}')" \
      "$(awk -v k="$om" 'BEGIN {print k / 1024}')" "$(awk -v k="$sm" 'BEGIN {print k / 1024}')"
    cmp <(samtools view "$work/s.bam" | cut -f 1-11 | md5sum) <(samtools view "$work/o.bam" | cut -f 1-11 | md5sum) \
      >/dev/null || { echo "outputs differ" >&2; exit 1; }
  done
done

echo
echo "writing CRAM"
printf "%7s %7s | %8s %8s | %6s | %9s %9s | %10s %10s\n" version threads "ours s" "sam s" ratio "ours MiB" "sam MiB" \
  "ours size" "sam size"
for v in 2.1 3.0; do
  for t in $threads; do
    read -r ow om < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" --algo ReadWriter \
      --cram_write_options version=$v "$work/o.cram")
    read -r sw sm < <(measure samtools view -@ "$t" -C -T "$ref" --output-fmt-option version=$v --write-index \
      -o "$work/s.cram" "$bam")
    printf "%7s %7s | %8.2f %8.2f | %6.2f | %9.0f %9.0f | %10d %10d\n" "$v" "$t" "$ow" "$sw" \
      "$(awk -v a="$ow" -v b="$sw" 'BEGIN {print a / b}')" \
      "$(awk -v k="$om" 'BEGIN {print k / 1024}')" "$(awk -v k="$sm" 'BEGIN {print k / 1024}')" \
      "$(stat -c %s "$work/o.cram")" "$(stat -c %s "$work/s.cram")"
    cmp <(samtools view -T "$ref" "$work/s.cram" | cut -f 1-11 | md5sum) \
      <(samtools view -T "$ref" "$work/o.cram" | cut -f 1-11 | md5sum) >/dev/null || { echo "outputs differ" >&2; exit 1; }
  done
done
