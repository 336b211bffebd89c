#!/bin/bash
# Simulates a three-sample cohort on the shipped reference (shared and
# private variants, 30x each), aligns it, makes each sample's gVCF with the
# Haplotyper and joint-genotypes them with GVCFtyper; then checks the merged
# VCF and reports per-sample genotype concordance with each sample's truth
# and site concordance with a multi-sample bcftools call on the same BAMs.
#
# Usage: scripts/cohort/gvcftyper_cohort.sh [DRIVER] [OUTDIR] [THREADS]
# Needs bwa, samtools, bcftools, tabix, art_illumina and python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
driver=$(realpath "${1:-build/driver}")
out=${2:-$(mktemp -d)}
threads=${3:-$(nproc)}
mkdir -p "$out"
out=$(realpath "$out")
ref=$(realpath data/ref.fa)
score=$(realpath scripts/score-vcf.py)
samples=(s1 s2 s3)

if [ ! -f "$out/s3.bam" ]; then
  python3 scripts/cohort/simulate_cohort.py "$ref" "$out/sim" 23 "${samples[@]}" 2> "$out/sim.log"
  cp "$ref" "$out/ref.fa" && samtools faidx "$out/ref.fa"
  bwa index "$out/ref.fa" 2> /dev/null
  for s in "${samples[@]}"; do
    bams=()
    while read -r lane rgid pu; do
      bwa mem -t "$threads" -K 100000000 -R "@RG\tID:$s.$rgid\tSM:$s\tLB:$s-lib1\tPL:ILLUMINA\tPU:$pu" \
        "$out/ref.fa" "$out/sim/$s.L${lane}_R1.fq" "$out/sim/$s.L${lane}_R2.fq" 2> /dev/null \
        | samtools sort -@ "$threads" -o "$out/$s.L$lane.bam" - 2> /dev/null
      bams+=("$out/$s.L$lane.bam")
    done < "$out/sim/$s.readgroups.tsv"
    samtools merge -f -@ "$threads" -o "$out/$s.bam" "${bams[@]}" && samtools index "$out/$s.bam"
    bcftools norm -f "$ref" -c e -Oz -o "$out/$s.truth.vcf.gz" "$out/sim/$s.truth.vcf" 2> /dev/null
    tabix -f -p vcf "$out/$s.truth.vcf.gz"
  done
fi
confident=$out/sim/s1.confident.bed

for s in "${samples[@]}"; do
  "$driver" -t "$threads" -r "$ref" -i "$out/$s.bam" --algo Haplotyper --emit_mode gvcf --annotation SAC "$out/$s.g.vcf.gz" 2> /dev/null
done
gv=(-v "$out/s1.g.vcf.gz" -v "$out/s2.g.vcf.gz" -v "$out/s3.g.vcf.gz")
"$driver" -t "$threads" -r "$ref" --algo GVCFtyper "${gv[@]}" "$out/joint.vcf.gz"

echo "== checks"
err=$(bcftools view "$out/joint.vcf.gz" 2>&1 > /dev/null || true)
[ -z "$err" ] && echo "bcftools view: no message" || { echo "bcftools view: $err"; exit 1; }
norm=$(bcftools norm -c e -f "$ref" "$out/joint.vcf.gz" 2>&1 > /dev/null | grep -v "^Lines" || true)
[ -z "$norm" ] && echo "bcftools norm -c e: clean" || { echo "bcftools norm: $norm"; exit 1; }
# PL: one value per genotype of the sample's ploidy; AD: one per allele; SAC: two per allele.
sac='\t.'
bcftools view -h "$out/joint.vcf.gz" | grep -q '^##FORMAT=<ID=SAC,' && sac='\t%SAC'
bcftools query -f "[%CHROM:%POS\t%ALT\t%GT\t%PL\t%AD$sac\n]" "$out/joint.vcf.gz" | python3 -c '
import sys
from math import comb
bad = 0
for line in sys.stdin:
    where, alt, gt, pl, ad, sac = line.rstrip("\n").split("\t")
    n = 1 + len(alt.split(","))
    ploidy = len(gt.replace("|", "/").split("/"))
    want = {"PL": comb(n + ploidy - 1, ploidy), "AD": n, "SAC": 2 * n}
    for key, val in (("PL", pl), ("AD", ad), ("SAC", sac)):
        if val != "." and len(val.split(",")) != want[key]:
            bad += 1
            if bad < 5: print("count mismatch", key, where, val, file=sys.stderr)
print("PL/AD/SAC counts:", "all right" if bad == 0 else "%d wrong" % bad)
sys.exit(1 if bad else 0)'

# Every per-sample call (not filtered) of QUAL >= 30 carries a non-reference genotype
# for that sample; covered samples without a variant are 0/0, not ./.
for i in 0 1 2; do
  s=${samples[$i]}
  bcftools view -H -f PASS,. -i 'QUAL>=30 && GT="alt"' "$out/$s.g.vcf.gz" \
    | awk '$5 != "<NON_REF>"' | cut -f1,2 > "$out/$s.calls.txt"
  bcftools query -s "$s" -f '%CHROM\t%POS[\t%GT]\n' "$out/joint.vcf.gz" > "$out/$s.joint.txt"
  python3 - "$out/$s.calls.txt" "$out/$s.joint.txt" "$s" <<'PY'
import sys
calls = [tuple(l.split("\t")[:2]) for l in open(sys.argv[1]).read().splitlines()]
joint = {}
for l in open(sys.argv[2]):
    c, p, gt = l.rstrip("\n").split("\t")
    joint[(c, p)] = gt
missing = [k for k in calls if k not in joint or joint[k].replace("|", "/") in ("0/0", "./.", ".")]
nocall = sum(1 for gt in joint.values() if gt in ("./.", ".|.", "."))
print("%s: %d PASS calls of QUAL>=30, %d without a non-reference genotype in the joint VCF; %d no-calls of %d records"
      % (sys.argv[3], len(calls), len(missing), nocall, len(joint)))
for k in missing[:5]: print("  missing", *k)
PY
done
star=$(bcftools view -H "$out/joint.vcf.gz" | awk '$5 ~ /(^|,)\*(,|$)/' | wc -l)
echo "records with a * allele: $star"

echo "== concordance with each sample's truth (inside the confident regions)"
for s in "${samples[@]}"; do
  bcftools view -s "$s" -c 1 -Oz -o "$out/$s.joint.vcf.gz" "$out/joint.vcf.gz" && tabix -f -p vcf "$out/$s.joint.vcf.gz"
  echo "-- $s"
  python3 "$score" "$out/$s.truth.vcf.gz" "$out/$s.joint.vcf.gz" "$ref" --regions "$confident" | tail -4
done

echo "== site concordance with bcftools multi-sample calling"
bcftools mpileup -f "$ref" -a AD "$out/s1.bam" "$out/s2.bam" "$out/s3.bam" 2> /dev/null \
  | bcftools call -mv -Oz -o "$out/bcf.vcf.gz" 2> /dev/null && tabix -f -p vcf "$out/bcf.vcf.gz"
bcftools view -T "$confident" -H "$out/joint.vcf.gz" | cut -f1,2,4,5 | sort -u > "$out/ours.sites"
bcftools view -T "$confident" -H "$out/bcf.vcf.gz" | cut -f1,2,4,5 | sort -u > "$out/bcf.sites"
both=$(comm -12 "$out/ours.sites" "$out/bcf.sites" | wc -l)
echo "sites: ours $(wc -l < "$out/ours.sites"), bcftools $(wc -l < "$out/bcf.sites"), same site and alleles $both"

echo "== threads, steps and shards give the same records"
body() { bcftools view -H "$1" | md5sum | cut -c1-32; }
one=$(body "$out/joint.vcf.gz")
"$driver" -t 1 -r "$ref" --algo GVCFtyper "${gv[@]}" "$out/t1.vcf.gz" 2> /dev/null
"$driver" -t "$threads" -r "$ref" --traverse_param 20000/500 --algo GVCFtyper "${gv[@]}" "$out/tp.vcf.gz" 2> /dev/null
parts=()
for sh in NC_016833.1:1-100000 NC_016833.1:100001-215774 NC_016823.1 NC_016834.1; do
  "$driver" -t "$threads" -r "$ref" --shard "$sh" --algo GVCFtyper "${gv[@]}" "$out/part.$sh.vcf.gz" 2> /dev/null
  parts+=("$out/part.$sh.vcf.gz")
done
"$driver" --algo GVCFtyper --merge "$out/shards.vcf.gz" "${parts[@]}" 2> /dev/null
for f in t1 tp shards; do
  [ "$(body "$out/$f.vcf.gz")" = "$one" ] && echo "$f: identical" || { echo "$f: DIFFERENT"; exit 1; }
done
