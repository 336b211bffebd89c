#!/usr/bin/env bash
# Times ApplyVarCal in cut-off mode at one and eight threads (at most JOBS,
# bench/jobs.sh) against the
# same work done by bcftools at one thread: annotate the calls with VQSLOD
# from a tabix-indexed CHROM/POS/VQSLOD table made from the recalibration
# VCF, then filter VQSLOD < 0 as LOW_VQSLOD. Prints the times and ratios of
# one run.
#   bench/applyvarcal_vs_bcftools.sh DRIVER REF.fa CALLS.vcf.gz RECAL.vcf.gz TRANCHES [WORKDIR]
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
driver=$1
ref=$2
calls=$3
recal=$4
tranches=$5
work=${6:-$(mktemp -d)}
many=$(at_most 8)
now() { date +%s.%N; }
declare -A took
for t in 1 "$many"; do
  start=$(now)
  "$driver" -t $t -r "$ref" --algo ApplyVarCal --vcf "$calls" --var_type SNP --recal "$recal" \
    --tranches_file "$tranches" --vqslod_cutoff 0 "$work/apply$t.vcf.gz" > /dev/null 2>&1
  took[$t]=$(echo "$(now) - $start" | bc)
done
start=$(now)
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$recal" | bgzip -c > "$work/vqslod.tab.gz"
tabix -f -s 1 -b 2 -e 2 "$work/vqslod.tab.gz"
printf '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="VQSLOD">\n' > "$work/vqslod.hdr"
bcftools annotate -a "$work/vqslod.tab.gz" -c CHROM,POS,INFO/VQSLOD -h "$work/vqslod.hdr" "$calls" -Ou |
  bcftools filter -e 'INFO/VQSLOD<0' -s LOW_VQSLOD -Oz -o "$work/bcftools.vcf.gz"
took[bcftools]=$(echo "$(now) - $start" | bc)
printf 'ApplyVarCal -t 1: %.3f s\nApplyVarCal -t %d: %.3f s\nbcftools annotate | filter: %.3f s\n' \
  "${took[1]}" "$many" "${took[$many]}" "${took[bcftools]}"
awk -v a="${took[1]}" -v b="${took[$many]}" -v c="${took[bcftools]}" -v m="$many" \
  'BEGIN { printf "bcftools / ApplyVarCal -t 1: %.2f\nbcftools / ApplyVarCal -t %d: %.2f\n", c / a, m, c / b }'
