#!/bin/bash
# Germline accuracy of the Haplotyper, Pelidrax and the Genotyper (SNPs and
# indels) next to "bcftools mpileup | bcftools call -mv" and freebayes, both
# kept at QUAL >= 20, on one data set. Duplicates are marked first as a user
# would: our LocusCollector + Dedup for our callers, samtools collate |
# fixmate -m | sort | markdup for the peers. Everything is scored by
# scripts/score-vcf.py inside confident.bed (precision, recall, F1), then
# every false call, miss and genotype error is put in its local context by
# accuracy_context.py (homopolymer, STR, VNTR, low mapping quality, other).
#
# Usage: bench/haplotyper_accuracy.sh [DATA_DIR] [DRIVER] [THREADS] [WORK_DIR]
#   DATA_DIR holds ref.fa(.fai), sample.bam(.bai), truth.vcf.gz and
#   confident.bed; default: the human benchmark set of bench/inputs.sh, made
#   on first use (the shipped data/ or the folder `bench_input bacterial`
#   prints are others). WORK_DIR (default: a temporary folder, removed at the
#   end) keeps the marked BAMs and the calls; with a WORK_DIR that already
#   holds the marked BAMs or the peers' calls those are reused (PEERS=0 skips
#   the peers, LIST=1 also prints every error with its context).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
. bench/inputs.sh
data=${1:-}
[ -n "$data" ] || data=$(bench_input human)
data=$(realpath "$data")
driver=$(realpath "${2:-build/driver}")
threads=${3:-$JOBS}
score=scripts/score-vcf.py
for tool in bcftools samtools freebayes python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
if [ -n "${4:-}" ]; then
  work=$4
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
ref=$data/ref.fa

if [ ! -f "$work/dedup.bam.bai" ]; then
  bench_mark_duplicates "$driver" "$threads" "$data/sample.bam" "$work/dedup.bam"
fi

calls=()
for algo in Haplotyper Pelidrax Genotyper; do
  extra=()
  [ "$algo" = Genotyper ] && extra=(--var_type both)
  /usr/bin/time -f "%e" -o "$work/$algo.time" "$driver" -t "$threads" -r "$ref" -i "$work/dedup.bam" \
    --algo "$algo" "${extra[@]}" "$work/$algo.vcf.gz" >/dev/null 2>"$work/$algo.err" || { cat "$work/$algo.err" >&2; exit 1; }
  calls+=("$algo=$work/$algo.vcf.gz")
done

quals=()
if [ "${PEERS:-1}" != 0 ]; then
  if [ ! -f "$work/markdup.bam.bai" ]; then
    samtools collate -@ "$threads" -O -u "$data/sample.bam" "$work/collate" | samtools fixmate -@ "$threads" -m -u - - |
      samtools sort -@ "$threads" -u -T "$work/sort" - | samtools markdup -@ "$threads" - "$work/markdup.bam" 2>/dev/null
    samtools index "$work/markdup.bam"
  fi
  if [ ! -f "$work/bcftools.vcf.gz" ]; then
    bcftools mpileup -f "$ref" "$work/markdup.bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/bcftools.vcf.gz" 2>/dev/null
  fi
  if [ ! -f "$work/freebayes.vcf.gz" ]; then
    # One freebayes per piece of the contigs (0-based half-open regions),
    # the pieces' records concatenated in order.
    awk -v n="$threads" '{ step = int(($2 + n - 1) / n); for (b = 0; b < $2; b += step)
      printf "%s:%d-%d\n", $1, b, (b + step < $2 ? b + step : $2) }' "$ref.fai" > "$work/pieces"
    i=0
    while read -r piece; do
      freebayes -f "$ref" -r "$piece" "$work/markdup.bam" < /dev/null > "$work/fb.$i.vcf" 2>/dev/null &
      i=$((i + 1))
      if (( i % threads == 0 )); then wait; fi
    done < "$work/pieces"
    wait
    { grep '^#' "$work/fb.0.vcf"; for ((j = 0; j < i; j++)); do grep -v '^#' "$work/fb.$j.vcf" || true; done; } |
      bcftools view -Oz -o "$work/freebayes.vcf.gz"
    rm -f "$work"/fb.*.vcf
  fi
  calls+=("bcftools=$work/bcftools.vcf.gz" "freebayes=$work/freebayes.vcf.gz")
  quals=(--min-qual bcftools=20 freebayes=20)
fi

first=1
for c in "${calls[@]}"; do
  name=${c%%=*}
  q=()
  case $name in bcftools|freebayes) q=(--min-qual 20) ;; esac
  python3 "$score" "$data/truth.vcf.gz" "${c#*=}" "$ref" --regions "$data/confident.bed" --label "$name" "${q[@]}" |
    grep -v ' ALL ' | tail -n +$first
  first=2
done
for algo in Haplotyper Pelidrax Genotyper; do
  printf "%s %ss at %d threads\n" "$algo" "$(cat "$work/$algo.time")" "$threads"
done
echo
list=()
[ "${LIST:-0}" != 0 ] && list=(--list)
python3 bench/accuracy_context.py "$score" "$data/truth.vcf.gz" "$ref" "$data/confident.bed" "$work/dedup.bam" \
  "${calls[@]}" "${list[@]}" "${quals[@]}"
