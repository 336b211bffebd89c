#!/bin/bash
# Times "TNsv" evidence collection on a simulated tumour-normal pair against
# the decode floor, `samtools view -c -F 0x604` over both BAMs, and against
# `delly call` on the same pair; then checks the evidence against the truth
# (bench/tnsv_evaluate.py) and our .tbi against tabix's own on 200 regions.
#
#   bench/tnsv_evidence.sh BUILD_DIR [REF.fa] [THREADS] [SET_DIR]
#
# REF defaults to the 5.7 Mb reference of the bacterial benchmark set
# (bench/inputs.sh, made on first use); the
# pair (30x normal, 60x tumour, ten events of each type over three size bins)
# is simulated once into SET_DIR (default /tmp/tnsv-bench), with its own copy
# of REF.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
build=$1
ref=${2:-}
threads=${3:-$(at_most 2)}
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input bacterial)/ref.fa
set_dir=${4:-/tmp/tnsv-bench}
mkdir -p "$set_dir"
if [ ! -f "$set_dir/tumor.bam" ]; then
  cp "$ref" "$set_dir/ref.fa"
  samtools faidx "$set_dir/ref.fa"
  bwa index "$set_dir/ref.fa" 2>/dev/null
  start=$(date +%s)
  "$here/scripts/simulate-tn.sh" "$set_dir/ref.fa" "$set_dir" 7 30 60 10 bins
  echo "simulated set: $(( $(date +%s) - start )) s"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
t() { /usr/bin/time -f "%e s wall, %U+%S s CPU, %M KB peak" "$@"; }
echo "samtools view -c -F 0x604 (both BAMs):"
t sh -c "samtools view -@$threads -c -F 0x604 $set_dir/tumor.bam; samtools view -@$threads -c -F 0x604 $set_dir/normal.bam" >/dev/null
echo "TNsv -t $threads:"
t "$build/driver" -t "$threads" -r "$set_dir/ref.fa" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --algo TNsv \
  --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output "$tmp/d.vcf.gz" --mate_tmp_output "$tmp/m.vcf.gz" \
  "$tmp/out" 2>&1 >/dev/null | tail -1
echo "data lines: $(zcat "$tmp/d.vcf.gz" | grep -vc '^#'), mate lines: $(zcat "$tmp/m.vcf.gz" | grep -vc '^#')"
if command -v delly >/dev/null; then
  echo "delly call:"
  t delly call -g "$set_dir/ref.fa" -o "$tmp/t.bcf" "$set_dir/tumor.bam" "$set_dir/normal.bam" 2>&1 >/dev/null | tail -1
fi

python3 "$here/bench/tnsv_evaluate.py" "$set_dir" "$tmp/d.vcf.gz"

# Region queries through our index against tabix's re-index of a copy.
python3 - "$set_dir/ref.fa.fai" "$tmp" <<'PY'
import random, shutil, subprocess, sys
fai, tmp = sys.argv[1], sys.argv[2]
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(fai)]
rng = random.Random(5)
for name in ("d", "m"):
    ours = "%s/%s.vcf.gz" % (tmp, name)
    copy = "%s/%s-copy.vcf.gz" % (tmp, name)
    shutil.copy(ours, copy)
    subprocess.run(["tabix", "-f", "-p", "vcf", copy], check=True)
    differ = 0
    for _ in range(200):
        c, n = rng.choice(contigs)
        a = rng.randrange(1, n + 1)
        region = "%s:%d-%d" % (c, a, min(n, a + rng.randrange(1, 50000)))
        q = [subprocess.run(["tabix", f, region], capture_output=True, text=True).stdout for f in (ours, copy)]
        differ += q[0] != q[1]
    print("%s file: %d of 200 tabix regions differ from a tabix re-index" % (name, differ))
PY
