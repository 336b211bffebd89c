#!/bin/bash
# Times "TNsv" evidence collection on a simulated tumour-normal pair against
# the decode floor, `samtools view -c -F 0x604` over both BAMs.
#
#   bench/tnsv_evidence.sh BUILD_DIR [REF.fa] [THREADS] [SET_DIR]
#
# REF defaults to the 5.7 Mb reference of /work/large (make-large.sh); the
# pair (30x normal, 60x tumour, ten events of each type) is simulated once
# into SET_DIR (default /tmp/tnsv-bench), with its own copy of REF.
set -euo pipefail
build=$1
ref=${2:-/work/large/ref.fa}
threads=${3:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
set_dir=${4:-/tmp/tnsv-bench}
mkdir -p "$set_dir"
if [ ! -f "$set_dir/tumor.bam" ]; then
  start=$(date +%s)
  cp "$ref" "$set_dir/ref.fa"
  samtools faidx "$set_dir/ref.fa"
  bwa index "$set_dir/ref.fa" 2>/dev/null
  "$here/scripts/simulate-tn.sh" "$set_dir/ref.fa" "$set_dir" 7 30 60 10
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
