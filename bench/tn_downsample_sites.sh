#!/bin/bash
# Contamination downsampling of a whole run against the python oracle of the
# selection (tests/algo/somatic/tnhaplotyper_downsample.py): the caller runs
# with --tumor_contamination_frac FRAC and the site listing (dbgloc bit
# 0x100) over REGION; per listed site the usable clips' rows ("org read
# likelihoods per allele", clip order, columns in the "[REF*, ALT...]"
# order) give each tumour read its informative allele (best two by 1e-6
# ties, a lead above 0.2), the oracle picks the reads to drop in allele-list
# order (REF, then the alternates by text), and they are compared with the
# reads the run lists under "read filtered by contamination downsample".
# The run is limited to REGION.
#
# Usage: bench/tn_downsample_sites.sh [DRIVER] [ALGO] [PAIR_DIR] [REF] [REGION] [FRAC]
# ALGO is TNhaplotyper (default) or Ondrisk; PAIR_DIR holds tumor.bam and
# normal.bam (default: simulated in a temporary folder on REF, see
# bench/tn_pair.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
algo=${2:-TNhaplotyper}
pair=${3:-}
ref=${4:-}
region=${5:-}
frac=${6:-0.1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/tn_pair.sh"
tn_pair
[ -n "$region" ] || region="$(head -1 "$ref.fai" | cut -f1):1-200000"

extra=()
[ "$algo" = Ondrisk ] && extra=(--disable_detector sv)
dbgloc="$region#256" "$driver" -t 1 -r "$ref" -i "$pair/tumor.bam" -i "$pair/normal.bam" --interval "$region" \
  --algo "$algo" --tumor_sample TUMOR --normal_sample NORMAL "${extra[@]}" --tumor_contamination_frac "$frac" \
  "$work/o.vcf.gz" 2>"$work/trace.txt" >/dev/null

/usr/bin/python3 - "$work/trace.txt" "$frac" "$here/tests/algo/somatic" <<'EOF'
import re, sys
sys.path.insert(0, sys.argv[3])
import tnhaplotyper_downsample as oracle

frac = float(sys.argv[2])
row_re = re.compile(r'^R(\d+) \S+\t\d+\t\d+\t\S+\t([TN])$')


def check(site):
    columns, rows, dropped = site['columns'], site['rows'], site['dropped']
    order = [0] + sorted(range(1, len(columns)), key=lambda j: columns[j])
    tumour = [(z, r) for z, side, r in rows if side == 'T']
    best = [oracle.informative(r) for _, r in tumour]
    removed, _ = oracle.select(1, frac, order, best)
    return sorted(tumour[i][0] for i in removed) == sorted(dropped), len(removed)


sites = []
site = None
state = None
lines = open(sys.argv[1]).read().split('\n')
for i, line in enumerate(lines):
    if line.startswith('Events at loc '):
        site = {'loc': int(line.split()[-1]), 'columns': [], 'rows': [], 'dropped': []}
        sites.append(site)
        state = 'alleles'
        continue
    if site is None:
        continue
    if state == 'alleles':
        site['columns'] = [a.rstrip('*') for a in line.strip('[]').split(', ')]
        state = 'haplotypes'
    elif line == 'org read likelihoods per allele':
        state = 'rows'
    elif state == 'rows' and row_re.match(line) and i + 1 < len(lines) and lines[i + 1].startswith('\t'):
        m = row_re.match(line)
        site['rows'].append((int(m.group(1)), m.group(2), [float(v) for v in lines[i + 1].split('\t')[1:]]))
    elif line == 'read filtered by contamination downsample':
        state = 'dropped'
    elif state == 'dropped' and line.startswith('R'):
        site['dropped'].append(int(line.split()[0][1:]))
    elif state == 'dropped':
        state = None
    elif state == 'rows' and not line.startswith('\t') and not row_re.match(line):
        state = None
agree = sum(1 for s in sites if check(s)[0])
with_drops = sum(1 for s in sites if s['dropped'])
reads = sum(len(s['dropped']) for s in sites)
print('sites listed: %d; with reads dropped: %d (%d reads); agreeing with the oracle: %d' %
      (len(sites), with_drops, reads, agree))
for s in sites:
    ok, n = check(s)
    if not ok:
        print('differs at %d: run %s, oracle drops %d' % (s['loc'], s['dropped'], n))
EOF
