#!/bin/bash
# A simulated tumour-normal pair of BAMs with structural variants, and truth.
#
#   scripts/simulate-tn.sh REF.fa OUTDIR [SEED] [NORMAL_COVERAGE] [TUMOUR_COVERAGE] [EVENTS_PER_TYPE] [LAYOUT]
#
# Writes OUTDIR/normal.bam and OUTDIR/tumor.bam (+ .bai; read groups of
# samples NORMAL and TUMOR), OUTDIR/truth.vcf.gz (+ .tbi) and truth.bed.
# The tumour mixes reads of the normal genome and of the tumour genome in
# equal parts, so somatic events have an allele fraction near 0.5 (0.25 for
# one allele of two). 2x150 reads from art_illumina, mapped with bwa mem.
set -euo pipefail
ref=$1
out=$2
seed=${3:-7}
ncov=${4:-30}
tcov=${5:-60}
per_type=${6:-2}
layout=${7:-slots}  # "bins" for a reference of megabases: see simulate-tn.py
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
python3 "$here/simulate-tn.py" "$ref" "$out" "$seed" "$per_type" "$layout"
[ -f "$ref.bwt" ] || { cp "$ref" "$out/ref.fa"; ref="$out/ref.fa"; bwa index "$ref" 2>/dev/null; }
half=$(python3 -c "print($tcov / 2)")
art() {  # genome coverage prefix seed [read-name tag]
  art_illumina -q -ss HS25 -i "$1" -p -l 150 -f "$2" -m 400 -s 40 -na -rs "$4" -o "$3" ${5:+-d "$5"} >/dev/null
}
art "$out/normal.fa" "$ncov" "$out/n" "$seed"
art "$out/normal.fa" "$half" "$out/tn" "$((seed + 1))"
# The two halves of the tumour are drawn apart: tag the second one's read
# names so that no name is shared by two pairs.
art "$out/tumor.fa" "$half" "$out/tt" "$((seed + 2))" tumor
cat "$out/tn1.fq" "$out/tt1.fq" > "$out/t1.fq"
cat "$out/tn2.fq" "$out/tt2.fq" > "$out/t2.fq"
bwa mem -t 2 -v 1 -R '@RG\tID:N\tSM:NORMAL' "$ref" "$out/n1.fq" "$out/n2.fq" 2>/dev/null |
  samtools sort -@2 -o "$out/normal.bam" - 2>/dev/null
bwa mem -t 2 -v 1 -R '@RG\tID:T\tSM:TUMOR' "$ref" "$out/t1.fq" "$out/t2.fq" 2>/dev/null |
  samtools sort -@2 -o "$out/tumor.bam" - 2>/dev/null
samtools index "$out/normal.bam"
samtools index "$out/tumor.bam"
bgzip -f "$out/truth.vcf"
tabix -f -p vcf "$out/truth.vcf.gz"
if [ -f "$out/small.vcf" ]; then
  bgzip -f "$out/small.vcf"
  tabix -f -p vcf "$out/small.vcf.gz"
fi
rm -f "$out"/*.fq "$out/normal.fa" "$out/tumor.fa"
