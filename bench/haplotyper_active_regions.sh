#!/bin/bash
# How well the Haplotyper's activity scan finds the variants: runs the scan
# and the region queue alone (no assembly, "--assemble_mode 5") with every
# region traced, and reports
#   - the fraction of the genome inside active regions;
#   - the fraction of the truth variants inside confident.bed that
#     "bcftools mpileup -q 20 | bcftools call -mv" also finds (the same
#     mapping-quality floor as the scan) that lie in an active region;
#   - the time of the scan against "samtools mpileup -f ref.fa" at one
#     thread over the same BAM, as a ratio (above 1: the scan is faster).
#
#   - the fraction of all truth variants that lie in an active region;
#
# Usage: bench/haplotyper_active_regions.sh [DATA_DIR] [DRIVER]
#   DATA_DIR holds ref.fa, sample.bam, truth.vcf.gz and confident.bed (the
#   shipped data/ or a benchmark set of bench/inputs.sh). ALGO=Pelidrax scans
#   with that caller (default: Haplotyper).
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
for tool in samtools bcftools python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {  # wall seconds of a command, its output discarded
  /usr/bin/time -f "%e" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

ours=$(dbgloc='*#1' seconds "$driver" -t 1 -r "$data/ref.fa" -i "$data/sample.bam" --algo "${ALGO:-Haplotyper}" \
  --assemble_mode 5 "$work/scan.vcf.gz")
grep '^@' "$work/err" | sed 's/^@//; s/ .*//' > "$work/regions.txt"
peer=$(seconds samtools mpileup -f "$data/ref.fa" "$data/sample.bam")

bcftools mpileup -q 20 -f "$data/ref.fa" "$data/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/peer.vcf.gz" 2>/dev/null
bcftools index -t "$work/peer.vcf.gz"
bcftools isec -n=2 -w1 -R "$data/confident.bed" "$data/truth.vcf.gz" "$work/peer.vcf.gz" 2>/dev/null |
  grep -v '^#' | cut -f1,2,4 > "$work/found.txt"
bcftools query -f '%CHROM\t%POS\t%REF\n' "$data/truth.vcf.gz" > "$work/truth.txt"

python3 - "$work/regions.txt" "$work/found.txt" "$data/ref.fa.fai" "$work/truth.txt" <<'PY'
import bisect, collections, sys
regions = collections.defaultdict(list)
active = 0
for line in open(sys.argv[1]):
    contig, span = line.strip().rsplit(":", 1)
    b, e = (int(x) for x in span.split("-"))
    regions[contig].append((b - 1, e))
    active += e - b + 1
for r in regions.values():
    r.sort()
genome = sum(int(l.split()[1]) for l in open(sys.argv[3]))
def count(path):
    found = covered = 0
    for line in open(path):
        contig, pos, ref = line.split()
        start = int(pos) - 1
        end = start + len(ref)
        found += 1
        r = regions.get(contig, [])
        i = bisect.bisect_right(r, (end, 0))
        if any(b < end and start < e for b, e in r[max(0, i - 3):i]):
            covered += 1
    return found, covered
found, covered = count(sys.argv[2])
every, everyCovered = count(sys.argv[4])
print(f"active regions: {sum(len(r) for r in regions.values())}, {active} of {genome} bases ({100.0 * active / genome:.2f}%)")
print(f"truth variants found by the peer in confident.bed: {found}, inside active regions: {covered} ({100.0 * covered / max(found, 1):.2f}%)")
print(f"all truth variants: {every}, inside active regions: {everyCovered} ({100.0 * everyCovered / max(every, 1):.2f}%)")
PY
awk -v a="$peer" -v b="$ours" 'BEGIN { printf "scan %.2fs, samtools mpileup %.2fs, ratio %.2f\n", b, a, a / b }'
