#!/bin/bash
# "DNAModelApply" at 1 and 8 threads next to `bcftools view --threads 4 -Oz`
# (each at most JOBS, bench/jobs.sh)
# on the same VCF: a generated VCF of about a million records over the
# reference of the bacterial benchmark set, scored by a random model of 4 x 300 trees
# per variant type. Prints wall-clock seconds, records/s and the ratios
# (bcftools / ours: above 1 means we are faster).
#
# Usage: bench/dnamodelapply_vs_bcftools.sh [BUILD_DIR] [RECORDS]
# LARGE holds ref.fa(.fai) (default: the bacterial set of bench/inputs.sh,
# made on first use).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

build=${1:-build}
records=${2:-1000000}
here=$(cd "$(dirname "$0")/.." && pwd)
large=${LARGE:-}
driver=$build/driver
modelfile=$build/tests/modelfile
for exe in "$driver" "$modelfile"; do [ -x "$exe" ] || { echo "missing $exe" >&2; exit 1; }; done
command -v bcftools >/dev/null || { echo "bcftools not found" >&2; exit 1; }
. "$here/bench/inputs.sh"
[ -n "$large" ] || large=$(bench_input bacterial)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tests=$here/tests/algo/model
python3 "$tests/dnamodel_oracle.py" gen 1 "$records" "$large/ref.fa" "$work/in.vcf"
bgzip -@"$(at_most 4)" -c "$work/in.vcf" > "$work/in.vcf.gz"
tabix -p vcf "$work/in.vcf.gz"
n=$(grep -vc '^#' "$work/in.vcf")
python3 "$tests/gbt_reference.py" gen 3 4 300 71 multiclass 0 1 "$work/snp.txt" "$work/snp.rows"
python3 "$tests/gbt_reference.py" gen 4 4 300 74 multiclass 0 1 "$work/indel.txt" "$work/indel.rows"
python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
doc = {"model_ID": "", "algo_name": "bench", "algo_param": "",
       "SNP_model": open(w + "/snp.txt").read(), "INDEL_model": open(w + "/indel.txt").read()}
open(w + "/doc.json", "w").write(json.dumps(doc))
PY
echo "##bench model" > "$work/head.txt"
"$modelfile" pack "$work/head.txt" "$work/doc.json" "$work/m.model"
cat "$work/in.vcf.gz" > /dev/null

many=$(at_most 8)
peer=$(at_most 4)
elapsed() { local t0=$EPOCHREALTIME; "$@" > /dev/null 2>&1; awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'; }
t1=$(elapsed "$driver" -r "$large/ref.fa" -t 1 --algo DNAModelApply -m "$work/m.model" -v "$work/in.vcf.gz" "$work/o1.vcf.gz")
t8=$(elapsed "$driver" -r "$large/ref.fa" -t "$many" --algo DNAModelApply -m "$work/m.model" -v "$work/in.vcf.gz" "$work/o8.vcf.gz")
tb=$(elapsed bcftools view --threads "$peer" -Oz -o "$work/b.vcf.gz" "$work/in.vcf.gz")
awk -v n="$n" -v t1="$t1" -v t8="$t8" -v tb="$tb" -v m="$many" -v p="$peer" 'BEGIN {
  printf "records: %d\n", n
  printf "DNAModelApply -t 1: %.3f s, %.0f records/s\n", t1, n / t1
  printf "DNAModelApply -t %d: %.3f s, %.0f records/s\n", m, t8, n / t8
  printf "bcftools view --threads %d -Oz: %.3f s, %.0f records/s\n", p, tb, n / tb
  printf "ratio bcftools/ours: -t 1 %.2f, -t %d %.2f\n", tb / t1, m, tb / t8
}'
