#!/usr/bin/env bash
# Makes a simulated tumour/normal pair with known germline and somatic
# variants, identically on every rerun of the same arguments:
#
#   scripts/simulate-tumor-normal.sh [-r ref.fa] [-o outdir] [-s seed]
#       [--tumor-depth 60] [--normal-depth 30] [--insert 300] [--insert-sd 30]
#       [--threads 2] [--tumor-contaminant FRAC] [--gg-error RATE] [--somatic-share S]
#   scripts/simulate-tumor-normal.sh --contamination 0.05 [--depth 30] [-r ref.fa] [-o outdir] [-s seed]
#
# Writes to outdir (default sim-tn): normal.bam (SM NORMAL), tumor.bam
# (SM TUMOR), both sorted and indexed; germline.vcf.gz (het and hom-alt SNPs
# and small indels of both samples); somatic.vcf.gz (SNVs and 1-10 base
# indels with INFO AF, the designed tumour allele fraction: 0.05, 0.1, 0.2,
# 0.4 or 0.5); dbsnp.vcf.gz (the germline sites with rs IDs); cosmic.vcf.gz
# (every third somatic site); pon.vcf.gz (every fifth somatic site and every
# fourth germline site, with INFO AC); af.vcf.gz (germline sites and decoy
# sites with INFO AF). With --insert 500 and reads of 150 bases the mates of
# a pair never overlap.
#
# How the fractions are made: the tumour's first haplotype is simulated as
# five layered genomes, layer j carrying the somatic variants of every bin
# of fraction >= bin j, at depths chosen so that the reads carrying a variant
# of fraction f make f of the tumour depth; the second haplotype carries no
# somatic variant. The normal is made from the two germline haplotypes only.
# With --contamination FRAC it writes instead mix.bam (SM MIX): the reads of
# an individual A mixed with FRAC of the reads of an individual B, both drawn
# from per-site population allele frequencies; pop.vcf.gz with INFO
# "CEU={A=0.7,G=0.3}" entries and gt.vcf.gz with A's genotypes.
# With --tumor-contaminant FRAC, FRAC of the tumour reads come from another
# individual: contaminant.vcf holds its own SNVs (alleles a somatic caller
# must not call), pop.vcf population frequencies and gt.vcf the patient's
# phased genotypes at the SNVs of either person (inputs of a contamination
# estimate). With --gg-error RATE every read's base right after GG is
# read as T (G where it is a T) with probability RATE whatever its quality
# (a systematic sequencer error: on the reverse strand, the base before CC).
# --somatic-share S keeps a somatic variant in that share of its slots only.
# Needs art_illumina, bwa, samtools, bcftools, tabix, bgzip and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ref="$here/../data/ref.fa"
out=sim-tn
seed=11
tdepth=60
ndepth=30
insert=300
insertsd=30
threads=2
contamination=
depth=30
contaminant=0
ggerror=0
share=1
while [ $# -gt 0 ]; do
  case "$1" in
    -r) ref=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    -s) seed=$2; shift 2 ;;
    --tumor-depth) tdepth=$2; shift 2 ;;
    --normal-depth) ndepth=$2; shift 2 ;;
    --insert) insert=$2; shift 2 ;;
    --insert-sd) insertsd=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --contamination) contamination=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --tumor-contaminant) contaminant=$2; shift 2 ;;
    --gg-error) ggerror=$2; shift 2 ;;
    --somatic-share) share=$2; shift 2 ;;
    *) echo "simulate-tumor-normal: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in art_illumina bwa samtools bcftools tabix bgzip python3; do
  command -v "$tool" >/dev/null || { echo "simulate-tumor-normal: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"
ref=$(cd "$(dirname "$ref")" && pwd)/$(basename "$ref")
work="$out/work"
rm -rf "$work"
mkdir -p "$work"

if [ -n "$contamination" ]; then
  python3 "$here/somatic/simulate_tn.py" contam --ref "$ref" --out "$out" --work "$work" --seed "$seed" \
    --contamination "$contamination" --depth "$depth"
else
python3 "$here/somatic/simulate_tn.py" design --ref "$ref" --out "$out" --work "$work" --seed "$seed" \
  --tumor-depth "$tdepth" --normal-depth "$ndepth" --tumor-contaminant "$contaminant" --somatic-share "$share"
fi

# Reads of every genome: art with a fixed seed per genome, read names
# prefixed with the genome's name so that the mixtures stay unique.
simulate() {  # genome fasta, depth, name prefix, seed
  local fa=$1 depth=$2 prefix=$3 s=$4
  art_illumina -ss HS25 -i "$fa" -p -l 150 -f "$depth" -m "$insert" -s "$insertsd" -na -rs "$s" \
    -o "$work/$prefix." >/dev/null 2>&1
  for m in 1 2; do
    sed -e "1~4s/^@/@$prefix:/" "$work/$prefix.$m.fq" >"$work/$prefix.r$m.fq"
    rm -f "$work/$prefix.$m.fq"
  done
  if [ "$ggerror" != 0 ]; then
    python3 "$here/somatic/simulate_tn.py" gg --ref "$ref" --out "$out" --work "$work" --seed "$s" \
      --rate "$ggerror" "$work/$prefix.r1.fq" "$work/$prefix.r2.fq" >>"$work/gg.log"
  fi
}
# Up to --threads genomes at once (each art is one thread), in files of
# their own, so that the reads are those of one genome after another.
running=()
trap 'kill "${running[@]}" 2>/dev/null || true' EXIT
while read -r name fa depth s; do
  if [ "${#running[@]}" -ge "$threads" ]; then
    wait "${running[0]}"
    running=("${running[@]:1}")
  fi
  simulate "$work/$fa" "$depth" "$name" "$s" </dev/null &
  running+=("$!")
done <"$work/genomes.txt"
for pid in "${running[@]}"; do wait "$pid"; done
running=()

align() {  # sample, list of prefixes
  local sample=$1; shift
  local r1=() r2=()
  for p in "$@"; do r1+=("$p.r1.fq"); r2+=("$p.r2.fq"); done
  # Paths inside the work folder are relative, so that the aligner's
  # command line in the BAM header is the same wherever the output goes.
  (
    cd "$work"
    cat "${r1[@]}" >"$sample.1.fq"
    cat "${r2[@]}" >"$sample.2.fq"
    idx=ref.fa
    [ -f ref.fa.bwt ] || { cp "$ref" ref.fa; bwa index ref.fa 2>/dev/null; }
    bwa mem -t "$threads" -K 10000000 -R "@RG\tID:$sample\tSM:$sample\tPL:ILLUMINA\tLB:$sample" "$idx" \
      "$sample.1.fq" "$sample.2.fq" 2>/dev/null |
      samtools sort -@ "$threads" --no-PG -o "$sample.bam" - 2>/dev/null
  )
  mv "$work/$sample.bam" "$out/$sample.bam"
  samtools index "$out/$sample.bam"
}
if [ -n "$contamination" ]; then
  align MIX $(awk '{print $1}' "$work/genomes.txt")
  mv "$out/MIX.bam" "$out/mix.bam"; mv "$out/MIX.bam.bai" "$out/mix.bam.bai"
  vcfs="pop gt"
else
  align NORMAL $(awk '$1 ~ /^normal/ {print $1}' "$work/genomes.txt")
  align TUMOR $(awk '$1 ~ /^(tumor|contaminant)/ {print $1}' "$work/genomes.txt")
  mv "$out/NORMAL.bam" "$out/normal.bam"; mv "$out/NORMAL.bam.bai" "$out/normal.bam.bai"
  mv "$out/TUMOR.bam" "$out/tumor.bam"; mv "$out/TUMOR.bam.bai" "$out/tumor.bam.bai"
  vcfs="germline somatic dbsnp cosmic pon af"
  [ "$contaminant" = 0 ] || vcfs="$vcfs contaminant pop gt"
fi

for v in $vcfs; do
  bgzip -f "$out/$v.vcf"
  tabix -f -p vcf "$out/$v.vcf.gz"
done
rm -rf "$work"
echo "simulate-tumor-normal: wrote $out"
