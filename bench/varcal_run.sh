#!/usr/bin/env bash
# Times a whole VarCal run (SNP model, six annotations, plot file) at one and
# at eight threads (at most JOBS, bench/jobs.sh) and prints the wall times, their ratio and peak memory.
#   bench/varcal_run.sh DRIVER DATADIR CALLS.vcf.gz [WORKDIR]
# DATADIR holds ref.fa and truth.vcf.gz (a benchmark set of bench/inputs.sh); CALLS is the
# Haplotyper's VCF of DATADIR/sample.bam. The truth set is split in two by
# tests/algo/varcal/scripts/split-truth.sh and the first half is the resource.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
driver=$1
data=$2
calls=$3
work=${4:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
"$here/../tests/algo/varcal/scripts/split-truth.sh" "$data/truth.vcf.gz" "$work"
declare -A wall mem
many=$(at_most 8)
for t in 1 "$many"; do
  /usr/bin/time -f "%e %M" -o "$work/time.$t" "$driver" -t $t -r "$data/ref.fa" --algo VarCal --vcf "$calls" \
    --var_type SNP --resource "$work/train.vcf.gz" \
    --resource_param train,known=true,training=true,truth=true,prior=15.0 \
    --annotation QD --annotation FS --annotation SOR --annotation MQ --annotation ReadPosRankSum \
    --annotation MQRankSum --tranches_file "$work/snp$t.tranches" --plot_file "$work/snp$t.plot" \
    "$work/snp$t.recal.vcf.gz" > /dev/null 2>&1
  read -r wall[$t] mem[$t] < "$work/time.$t"
  echo "VarCal -t $t: ${wall[$t]} s wall, peak ${mem[$t]} KB"
done
awk -v a="${wall[1]}" -v b="${wall[$many]}" -v m="$many" 'BEGIN { printf "ratio -t 1 / -t %d: %.2f\n", m, a / b }'
