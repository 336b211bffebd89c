#!/bin/bash
# Ondrisk's haplotype BAM on a simulated tumour/normal pair
# (scripts/simulate-tumor-normal.sh):
#
#   file        samtools quickcheck and index; per region (ZH prefix) one
#               HAPLOTYPE record per haplotype index; ZH on every record, ZR
#               on every read record;
#   mismatches  of the well-modelled reads (realigned: ZH haplotype >= 0)
#               against the reference after samtools calmd -e, outside the
#               simulated germline and somatic variants (each widened by 5
#               bases), per 10^6 aligned bases;
#   indels      of the simulated indels (germline and somatic, left-normalised
#               by bcftools norm -f), the well-modelled reads simulated from
#               a haplotype carrying one (by read name) that cross it by at
#               least 10 bases on each side, and the share of them whose
#               CIGAR and position carry it as normalised;
#   threads     the records of -t 1 and -t THREADS compared (samtools view);
#   area info   the area-info rows parsed, the ratios checked against the
#               counts over the total to the printed digits; the file of -t 1
#               and -t THREADS compared, and the rows of three --shard runs
#               together against the single run's.
#
# Usage: bench/ondrisk_regions.sh [DRIVER] [PAIR_DIR] [REF] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam, germline.vcf.gz and somatic.vcf.gz
# (default: simulated in a temporary folder on REF); REF defaults to the
# reference of the bacterial benchmark set (bench/inputs.sh, made on first
# use).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
threads=${4:-$(at_most 8)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair

for t in "$threads" 1; do
  "$driver" -t "$t" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo Ondrisk --tumor_sample TUMOR \
    --normal_sample NORMAL --disable_detector sv --bam_output "$work/h$t.bam" --area_info "$work/a$t.txt" \
    "$work/o$t.vcf.gz" >/dev/null 2>&1
done
# Three shards: the first contig's first two thirds in two pieces, then the
# rest of the genome.
mapfile -t contigs < <(cut -f1,2 "$ref.fai")
first=${contigs[0]%%$'\t'*}
len=${contigs[0]##*$'\t'}
third=$((len / 3))
rest="$first:$((2 * third + 1))-$len"
for c in "${contigs[@]:1}"; do rest="$rest,${c%%$'\t'*}"; done
k=0
for s in "$first:1-$third" "$first:$((third + 1))-$((2 * third))" "$rest"; do
  "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --shard "$s" --algo Ondrisk \
    --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv --area_info "$work/s$k.txt" "$work/s$k.vcf.gz" \
    >/dev/null 2>&1
  k=$((k + 1))
done
/usr/bin/python3 - "$work/a1.txt" <<'EOF'
import sys
rows = bad = 0
header = None
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    if line.startswith('#'):
        header = f
        continue
    rows += 1
    tot, diploid, poor = int(f[3]), int(f[4]), int(f[5])
    ok = len(f) == len(header) == 11 and tot > 0 and diploid + poor <= tot
    ok = ok and f[6] == '%f' % (diploid / tot) and f[7] == '%f' % (poor / tot) and float(f[8]) >= 0
    bad += not ok
print('area info: %d rows, %d not parsing or with ratios other than the counts over the total' % (rows, bad))
EOF
if cmp -s "$work/a1.txt" "$work/a$threads.txt"; then
  echo "area info of -t 1 and -t $threads: identical"
else
  echo "area info of -t 1 and -t $threads: DIFFERENT"
fi
if cmp -s <(grep -hv '^#' "$work"/s[012].txt | sort) <(grep -v '^#' "$work/a1.txt" | sort); then
  echo "area info of three shards together: the single run's rows"
else
  echo "area info of three shards together: DIFFERENT"
fi
bam=$work/h$threads.bam
samtools quickcheck "$bam" && echo "quickcheck: ok"
samtools index "$bam" && echo "index: ok"
if cmp -s <(samtools view "$bam") <(samtools view "$work/h1.bam"); then
  echo "records of -t 1 and -t $threads: identical"
else
  echo "records of -t 1 and -t $threads: DIFFERENT"
fi

for v in germline somatic; do
  bcftools norm -f "$ref" "$pair/$v.vcf.gz" 2>/dev/null | grep -v '^#' | awk -v OFS='\t' '{ print $1, $2, $4, $5, $8, $10 }'
done >"$work/truth.txt"
cat >"$work/count.py" <<'EOF'
import bisect, collections, re, sys

masked = collections.defaultdict(list)   # contig -> sorted (begin, end) 0-based, widened by 5
# contig -> (pos 0-based of the first base after the anchor, op, length,
# inserted bases, the read sources carrying it). The simulation names reads
# by source: tumor_l0 .. tumor_l4 (the tumour's first haplotype, layer j
# carrying the somatic variants of fraction bin j and above), tumor_h2,
# normal_h1 and normal_h2 (the germline haplotypes).
indels = collections.defaultdict(list)
bins = ['0.05', '0.1', '0.2', '0.4', '0.5']
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    contig, pos, r, a, info = f[:5]
    p = int(pos) - 1
    if info.startswith('AF='):
        af = info[3:].split(';')[0]
        carriers = {'tumor_l%d' % j for j in range(bins.index(af) + 1)} if af in bins else set()
    else:
        gt = f[5].replace('/', '|').split('|')
        carriers = set()
        if gt[0] == '1':
            carriers |= {'normal_h1'} | {'tumor_l%d' % j for j in range(5)}
        if len(gt) > 1 and gt[1] == '1':
            carriers |= {'normal_h2', 'tumor_h2'}
    for alt in a.split(','):
        masked[contig].append((p - 5, p + len(r) + 5))
        if len(r) != len(alt):
            if len(alt) > len(r):
                indels[contig].append((p + len(r), 'I', len(alt) - len(r), alt[len(r):], carriers))
            else:
                indels[contig].append((p + len(alt), 'D', len(r) - len(alt), '', carriers))
for c in masked:
    masked[c].sort()
    indels[c].sort()
starts = {c: [b for b, _ in v] for c, v in masked.items()}
istarts = {c: [x[0] for x in v] for c, v in indels.items()}

def is_masked(contig, pos):
    i = bisect.bisect_right(starts.get(contig, []), pos) - 1
    for j in range(max(0, i - 20), i + 1):
        b, e = masked[contig][j]
        if b <= pos < e:
            return True
    return False

cigar_re = re.compile(r'(\d+)([MIDNSHP=X])')

def cigar_blocks(pos, cigar):
    # (length, op, reference position, read offset) of each operation.
    rp, qp = pos, 0
    for n, op in cigar_re.findall(cigar):
        n = int(n)
        yield n, op, rp, qp
        if op in 'M=XDN':
            rp += n
        if op in 'M=XIS':
            qp += n
regions = collections.defaultdict(set)
region_haps = collections.defaultdict(list)
bases = mism = records = no_zh = no_zr = 0
crossing = carried = 0
for line in sys.stdin:
    if line.startswith('@'):
        continue
    f = line.rstrip('\n').split('\t')
    tags = {t[:2]: t[5:] for t in f[11:]}
    records += 1
    zh = tags.get('ZH')
    if zh is None:
        no_zh += 1
        continue
    # ZH names the padded region by its bounds only: regions at the same
    # bounds on two contigs are told apart by the contig.
    region, hap = zh.rsplit('_H', 1)
    region = (f[2], region)
    hap = int(hap)
    if f[0] == 'HAPLOTYPE':
        region_haps[region].append(hap)
        continue
    if 'ZR' not in tags:
        no_zr += 1
    if hap < 0:
        continue
    contig, pos, seq = f[2], int(f[3]) - 1, f[9]
    blocks = list(cigar_blocks(pos, f[5]))
    for n, op, rp, qp in blocks:
        if op in 'M=X':
            for k in range(n):
                if not is_masked(contig, rp + k):
                    bases += 1
                    mism += seq[qp + k] != '='
    n, op, rp, qp = blocks[-1]
    end = rp + (n if op in 'M=XDN' else 0)
    # Simulated indels this read crosses by 10 bases on each side.
    lst = istarts.get(contig, [])
    i = bisect.bisect_left(lst, pos + 10)
    while i < len(lst) and lst[i] < end - 10:
        at, kind, length, ins, carriers = indels[contig][i]
        if at + (length if kind == 'D' else 0) <= end - 10 and f[0].split(':')[0] in carriers:
            crossing += 1
            carried += any(op == kind and rp == at and n == length and (kind == 'D' or seq[qp:qp + n] == ins)
                           for n, op, rp, qp in blocks)
        i += 1
bad = sum(1 for r, hs in region_haps.items() if sorted(hs) != list(range(len(hs))))
print('records: %d; without ZH: %d; read records without ZR: %d' % (records, no_zh, no_zr))
print('regions: %d; with HAPLOTYPE indexes other than 0..n-1: %d' % (len(region_haps), bad))
print('well-modelled aligned bases outside simulated variants: %d; mismatches: %d (%.1f per 10^6)' %
      (bases, mism, 1e6 * mism / max(bases, 1)))
print('well-modelled reads from a source with a simulated indel, crossing it by 10+ bases: %d; '
      'carrying it as normalised: %d (%.3f)' %
      (crossing, carried, carried / max(crossing, 1)))
EOF
samtools calmd -e "$bam" "$ref" 2>/dev/null | /usr/bin/python3 "$work/count.py" "$work/truth.txt"
