#!/bin/bash
# Ondrisk's local assembly per assemble_mode (0, 1, 2, 3, 4 and 12) on a
# simulated tumour/normal pair (scripts/simulate-tumor-normal.sh):
#
#   found   of the simulated somatic SNVs and indels inside an active region
#           (the regions traced with dbgloc naming the first SITES truth
#           sites and bit 4), the share carried by one of the region's
#           assembled haplotypes ("haplotype after assembleReads" listing),
#           by variant type; events and truth are compared left-normalised
#           against the reference;
#   speed   regions per second of the assembly ("assemble_region" calls over
#           its summed time) in a run without traces, at THREADS threads.
#
# Usage: bench/ondrisk_assembly.sh [DRIVER] [PAIR_DIR] [REF] [SITES] [THREADS]
# PAIR_DIR holds tumor.bam, normal.bam and somatic.vcf.gz (default: simulated
# in a temporary folder on REF); REF defaults to the reference of the
# bacterial benchmark set (bench/inputs.sh, made on first use). SITES
# defaults to 1500 (the dbgloc
# list must fit one environment string), THREADS to 4 (at most JOBS, bench/jobs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
pair=${2:-}
ref=${3:-}
sites=${4:-1500}
threads=${5:-$(at_most 4)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair

zcat "$pair/somatic.vcf.gz" | awk -v n="$sites" '!/^#/ && ++k <= n' >"$work/truth.txt"
locations=$(awk '{ printf "%s%s:%d-%d", (NR > 1 ? "," : ""), $1, $2, $2 + length($4) - 1 }' "$work/truth.txt")

run() {  # mode, traced (0/1), output prefix
  local mode=$1 traced=$2 out=$3
  if [ "$traced" = 1 ]; then
    # Only the region lines and the haplotype listing are kept.
    dbgloc="$locations#4" "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" \
      --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv --assemble_mode "$mode" \
      "$out.vcf.gz" 2>&1 >/dev/null |
      grep -E '^@|^haplotype after assembleReads|^[0-9]+ : bases=' >"$out.trace" || true
  else
    "$driver" -t "$threads" -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --algo Ondrisk \
      --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv --assemble_mode "$mode" \
      "$out.vcf.gz" >/dev/null 2>"$out.err"
  fi
}

printf "mode\tSNV found\tSNV active\tSNV share\tindel found\tindel active\tindel share\tregions/s\n"
for mode in 0 1 2 3 4 12; do
  run "$mode" 1 "$work/m$mode"
  run "$mode" 0 "$work/s$mode"
  rate=$(awk '$1 == "assemble_region:" { printf "%.1f", $2 / ($8 > 0 ? $8 : 1) }' "$work/s$mode.err")
  /usr/bin/python3 - "$ref" "$work/truth.txt" "$work/m$mode.trace" "$mode" "$rate" <<'EOF'
import re, sys
import pysam

ref = pysam.FastaFile(sys.argv[1])

def norm(contig, pos, r, a):
    # Left-normalised (pos 0-based, ref, alt), as bcftools norm -f makes it.
    while len(r) > 1 and len(a) > 1 and r[-1] == a[-1]:
        r, a = r[:-1], a[:-1]
    while len(r) > 1 and len(a) > 1 and r[0] == a[0]:
        r, a, pos = r[1:], a[1:], pos + 1
    while len(r) != len(a) and pos > 0 and r[-1] == a[-1]:
        b = ref.fetch(contig, pos - 1, pos).upper()
        r, a, pos = b + r[:-1], b + a[:-1], pos - 1
    return (contig, pos, r, a)

truth = []
for line in open(sys.argv[2]):
    f = line.split('\t')
    truth.append((f[0], int(f[1]) - 1, f[3].upper(), f[4].upper()))

windows, events = [], set()
event = re.compile(r'([^,{}]+):(\d+)-(\d+)/([ACGTN]*),')
for line in open(sys.argv[3]):
    if line.startswith('@'):
        w = line.split()[0][1:]
        contig, span = w.rsplit(':', 1)
        b, e = span.split('-')
        windows.append((contig, int(b) - 1, int(e)))
    elif ' : bases=' in line:
        m = line.find('events=EventMap{')
        for c, s, e, alt in event.findall(line[m + 16:]):
            s, e = int(s), int(e)
            events.add(norm(c, s, ref.fetch(c, s, e).upper(), alt))

count = {'SNV': [0, 0], 'indel': [0, 0]}
for contig, pos, r, a in truth:
    if not any(c == contig and b <= pos < e for c, b, e in windows):
        continue
    kind = 'SNV' if len(r) == len(a) == 1 else 'indel'
    count[kind][1] += 1
    if norm(contig, pos, r, a) in events:
        count[kind][0] += 1
share = lambda k: '%.3f' % (count[k][0] / count[k][1]) if count[k][1] else 'na'
print('\t'.join([sys.argv[4], str(count['SNV'][0]), str(count['SNV'][1]), share('SNV'),
                 str(count['indel'][0]), str(count['indel'][1]), share('indel'), sys.argv[5]]))
EOF
done
