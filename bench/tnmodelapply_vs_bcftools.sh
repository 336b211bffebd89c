#!/bin/bash
# "TNModelApply" at 1 and 8 threads next to `bcftools filter -e` with one of
# the model's feature expressions (-Oz --threads 4; each at most JOBS,
# bench/jobs.sh) on the same VCF: about a
# million tumour-normal-like records over the reference of the bacterial
# benchmark set, scored by a model of two 100-tree forests (features
# TLOD, NLOD/TLOD and AF<0>, the tumour sample's AF) trained here with python's OpenCV. Prints
# wall-clock seconds, records/s and the ratios (bcftools / ours: above 1
# means we are faster).
#
# Usage: bench/tnmodelapply_vs_bcftools.sh [BUILD_DIR] [RECORDS]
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
py=/usr/bin/python3
"$py" -c "import cv2, numpy" || { echo "$py lacks cv2 or numpy (python3-opencv)" >&2; exit 1; }
. "$here/bench/inputs.sh"
[ -n "$large" ] || large=$(bench_input bacterial)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" - "$large/ref.fa.fai" "$records" "$work" <<'PY'
import json, random, sys
import cv2
import numpy as np

fai, n, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(fai)]
total = sum(length for _, length in contigs)
rng = random.Random(7)
with open(work + "/in.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, length in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
    f.write('##INFO=<ID=TLOD,Number=A,Type=Float,Description="Tumor LOD">\n'
            '##INFO=<ID=NLOD,Number=A,Type=Float,Description="Normal LOD">\n'
            '##INFO=<ID=ECNT,Number=1,Type=Integer,Description="Events in haplotype">\n'
            '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele fraction">\n'
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n'
            '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n")
    for name, length in contigs:
        count = max(1, n * length // total)
        step = max(1, length // count)
        pos = 1
        for _ in range(count):
            pos += rng.randint(1, 2 * step - 1)
            if pos >= length - 50:
                break
            ref, alt = ("A", "C") if rng.random() < 0.7 else ("AT", "A")
            tlod, nlod = rng.uniform(2, 60), rng.uniform(0, 20)
            info = "TLOD=%.2f;NLOD=%.2f;ECNT=%d;AF=%.3f" % (tlod, nlod, rng.randint(1, 4), rng.random())
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\tGT:AD:AF\t0/1:%d,%d:%.3f\t0/0:%d,0:0\n" % (
                name, pos, ref, alt, info, rng.randint(5, 60), rng.randint(2, 30), rng.random(), rng.randint(10, 60)))

# Two forests over TLOD, NLOD/TLOD and AF<0> on random rows.
x = (np.random.default_rng(3).random((5000, 3)) * [60, 2, 1]).astype(np.float32)
y = ((x[:, 0] / 60 + x[:, 2] - x[:, 1] / 2) > 0.6).astype(np.int32)
models = {}
for t in ("SNP", "INDEL"):
    rt = cv2.ml.RTrees_create()
    rt.setMaxDepth(15)
    rt.setMinSampleCount(5)
    rt.setTermCriteria((cv2.TERM_CRITERIA_MAX_ITER, 100, 0))
    rt.train(cv2.ml.TrainData_create(x, cv2.ml.ROW_SAMPLE, y, varType=np.array([0, 0, 0, 1], np.uint8)))
    fs = cv2.FileStorage(".yaml", cv2.FILE_STORAGE_WRITE | cv2.FILE_STORAGE_MEMORY)
    fs.startWriteStruct("my_model", cv2.FileNode_MAP)
    rt.write(fs)
    fs.endWriteStruct()
    models[t] = {"Features": "TLOD,NLOD/TLOD,AF<0>", "ModelType": "RF", "RF": fs.releaseAndGetString(), "cutoff": 0.5}
json.dump({"Models": models}, open(work + "/body.json", "w"))
PY
bgzip -@"$(at_most 4)" -f "$work/in.vcf"
tabix -p vcf "$work/in.vcf.gz"
n=$(zcat "$work/in.vcf.gz" | grep -vc '^#')
echo "##bench model" > "$work/head.txt"
"$modelfile" pack "$work/head.txt" "$work/body.json" "$work/tn.model"
cat "$work/in.vcf.gz" > /dev/null

many=$(at_most 8)
peer=$(at_most 4)
elapsed() { local t0=$EPOCHREALTIME; "$@" > /dev/null 2>&1; awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'; }
t1=$(elapsed "$driver" -r "$large/ref.fa" -t 1 --algo TNModelApply -m "$work/tn.model" -v "$work/in.vcf.gz" "$work/o1.vcf.gz")
t8=$(elapsed "$driver" -r "$large/ref.fa" -t "$many" --algo TNModelApply -m "$work/tn.model" -v "$work/in.vcf.gz" "$work/o8.vcf.gz")
tb=$(elapsed bcftools filter -e 'INFO/TLOD<6' -Oz --threads "$peer" -o "$work/b.vcf.gz" "$work/in.vcf.gz")
[ "$(zcat "$work/o8.vcf.gz" | grep -vc '^#')" = "$n" ] || { echo "TNModelApply lost records" >&2; exit 1; }
awk -v n="$n" -v t1="$t1" -v t8="$t8" -v tb="$tb" -v m="$many" -v p="$peer" 'BEGIN {
  printf "records: %d\n", n
  printf "TNModelApply -t 1: %.3f s, %.0f records/s\n", t1, n / t1
  printf "TNModelApply -t %d: %.3f s, %.0f records/s\n", m, t8, n / t8
  printf "bcftools filter -e INFO/TLOD<6 -Oz --threads %d: %.3f s, %.0f records/s\n", p, tb, n / tb
  printf "ratio bcftools/ours: -t 1 %.2f, -t %d %.2f\n", tb / t1, m, tb / t8
}'
