#!/bin/bash
# Accuracy and whole-run timing of TNhaplotyper2 on simulated tumour/normal
# pairs (scripts/simulate-tumor-normal.sh), side by side with TNsnv (its PASS
# records) and the naive joint pileup call of scripts/naive-somatic.sh, all
# scored by scripts/score-somatic.py against the simulation's truth:
#
#   - recall per designed allele fraction for SNVs and indels, calls,
#     precision and calls at germline truth sites, for the three callers;
#   - a tumour with 5% of its reads from another individual
#     (--tumor-contaminant 0.05), TNhaplotyper2 without and with
#     --tumor_contamination_frac 0.05;
#   - a tumour-only TNhaplotyper2 run with --germline_vcf af.vcf.gz, with its
#     calls at af.vcf.gz sites above max_germline_af (0.01);
#   - the wall time and peak memory of every run (single runs: quote
#     paired-run ratios for speed claims), TNhaplotyper2 at one thread and at
#     THREADS, which must give the same records.
#
# Usage: bench/tnhaplotyper2_pair.sh [DRIVER] [PAIR_DIR] [REF] [THREADS] [CONTAM_DIR]
# PAIR_DIR holds tumor.bam, normal.bam, somatic.vcf.gz, germline.vcf.gz and
# af.vcf.gz of the simulation (default: made in a temporary folder from REF,
# default the shipped data/ref.fa); CONTAM_DIR the same made with
# --tumor-contaminant 0.05 (default: made from REF).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-$here/data/ref.fa}
threads=${4:-$(at_most 4)}
contam=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
simulate() {  # outdir, extra options
  local out=$1; shift
  bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$out" --threads "$(at_most 2)" "$@" >/dev/null
}
[ -n "$pair" ] || { pair=$work/pair; simulate "$pair"; }
[ -n "$contam" ] || { contam=$work/contam; simulate "$contam" --tumor-contaminant 0.05; }
cat "$pair"/*.bam "$contam"/*.bam >/dev/null  # warm the page cache

. "$here/bench/timed.sh"

samples=(--tumor_sample TUMOR --normal_sample NORMAL)
hap2() {  # label, threads, pair dir, output, more options
  local label=$1 t=$2 dir=$3 out=$4; shift 4
  timed "$label" "$driver" -t "$t" -r "$ref" -i "$dir/tumor.bam" -i "$dir/normal.bam" --algo TNhaplotyper2 \
    "${samples[@]}" "$@" "$out"
}
echo "== runs (wall time, peak memory)"
hap2 tnhap2_t1 1 "$pair" "$work/hap1.vcf.gz"
hap2 tnhap2_tn "$threads" "$pair" "$work/hap.vcf.gz"
timed tnsnv_t1 "$driver" -t 1 -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo TNsnv "${samples[@]}" \
  "$work/snv1.vcf.gz"
timed tnsnv_tn "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo TNsnv \
  "${samples[@]}" "$work/snv.vcf.gz"
timed naive bash "$here/scripts/naive-somatic.sh" "$ref" "$pair/tumor.bam" "$pair/normal.bam" "$work/naive.vcf.gz"
hap2 contam_plain "$threads" "$contam" "$work/contam0.vcf.gz"
hap2 contam_frac "$threads" "$contam" "$work/contam5.vcf.gz" --tumor_contamination_frac 0.05
timed tumor_only "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" --algo TNhaplotyper2 --tumor_sample TUMOR \
  --germline_vcf "$pair/af.vcf.gz" "$work/tonly.vcf.gz"
cmp -s <(bcftools view -H "$work/hap1.vcf.gz") <(bcftools view -H "$work/hap.vcf.gz") ||
  { echo "TNhaplotyper2 calls differ between 1 and $threads threads" >&2; exit 1; }
awk -v h1="$t_tnhap2_t1" -v hn="$t_tnhap2_tn" -v s1="$t_tnsnv_t1" -v nv="$t_naive" -v n="$threads" 'BEGIN {
  printf "TNhaplotyper2 -t %d / naive pipeline: %.2fx; TNhaplotyper2 -t 1 / TNsnv -t 1: %.2fx; speed-up at %d threads: %.2f\n",
    n, hn / nv, h1 / s1, n, h1 / hn }'

score() {  # calls, truth dir, extra scorer options
  python3 "$here/scripts/score-somatic.py" ${3:-} "$ref" "$2/somatic.vcf.gz" "$2/germline.vcf.gz" "$1"
}
score "$work/hap.vcf.gz" "$pair" >"$work/ours.score"
score "$work/snv.vcf.gz" "$pair" --pass-only >"$work/tnsnv.score"
score "$work/naive.vcf.gz" "$pair" >"$work/naive.score"
score "$work/contam0.vcf.gz" "$contam" >"$work/contam0.score"
score "$work/contam5.vcf.gz" "$contam" >"$work/contam5.score"
score "$work/tonly.vcf.gz" "$pair" >"$work/tonly.score"
# Tumour-only calls at af.vcf.gz sites whose AF is above max_germline_af.
bcftools view -H -i 'INFO/AF>0.01' "$pair/af.vcf.gz" | cut -f1,2 | sort -u >"$work/common.sites"
bcftools view -H "$work/tonly.vcf.gz" | cut -f1,2 | sort -u >"$work/tonly.sites"
above=$(comm -12 "$work/common.sites" "$work/tonly.sites" | wc -l)

python3 - "$work" "$above" "$here/bench" <<'EOF'
import os
import sys

work, above = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[-1])
from somatic_scores import read_score  # noqa: E402


def read(name):
    return read_score(os.path.join(work, name + '.score'))


runs = {n: read(n) for n in ('ours', 'tnsnv', 'naive', 'contam0', 'contam5', 'tonly')}


def table(columns):
    afs = sorted({af for name, kind, _ in columns for k, af in runs[name][0] if k == kind}, key=float)
    print('| bin | ' + ' | '.join(c[2] for c in columns) + ' |')
    print('|---' * (len(columns) + 1) + '|')
    for af in afs:
        print('| %s | %s |' % (af, ' | '.join(runs[name][0].get((kind, af), '-') for name, kind, _ in columns)))


print('\n== default pair: found/total per designed allele fraction')
table([('ours', 'SNV', 'SNV ours'), ('tnsnv', 'SNV', 'SNV TNsnv PASS'), ('naive', 'SNV', 'SNV naive'),
       ('ours', 'INDEL', 'indel ours'), ('naive', 'INDEL', 'indel naive')])
for name, title in (('ours', 'TNhaplotyper2'), ('tnsnv', 'TNsnv PASS'), ('naive', 'naive')):
    c = runs[name][1]
    print('%-14s calls %s precision %s at germline sites %s' % (title, c['n'], c['precision'], c['germline']))

print('\n== tumour with 5% contaminating reads: without / with --tumor_contamination_frac 0.05')
table([('contam0', 'SNV', 'SNV without'), ('contam5', 'SNV', 'SNV with'), ('contam0', 'INDEL', 'indel without'),
       ('contam5', 'INDEL', 'indel with')])
for name, title in (('contam0', 'without'), ('contam5', 'with 0.05')):
    c = runs[name][1]
    print('%-14s calls %s precision %s at germline sites %s' % (title, c['n'], c['precision'], c['germline']))

c = runs['tonly'][1]
print('\n== tumour only, --germline_vcf af.vcf.gz')
print('calls %s precision %s at germline sites %s; at af.vcf.gz sites with AF > 0.01: %s'
      % (c['n'], c['precision'], c['germline'], above))
EOF
