#!/usr/bin/env bash
# A naive somatic caller to compare with: a joint pileup call of both samples,
# keeping records where the tumour's genotype carries an ALT allele and the
# normal's is 0/0.
#
#   scripts/naive-somatic.sh ref.fa tumor.bam normal.bam out.vcf.gz
set -euo pipefail
ref=$1 tumor=$2 normal=$3 out=$4
bcftools mpileup -f "$ref" -a AD,DP "$tumor" "$normal" 2>/dev/null |
  bcftools call -mv 2>/dev/null |
  bcftools view -i 'GT[0]="alt" && GT[1]="RR"' -Oz -o "$out"
tabix -f -p vcf "$out"
