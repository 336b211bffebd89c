#!/bin/bash
# Times GVCFtyper's joint genotyping of N gVCFs against `bcftools merge -g`
# of the same files (an input/output baseline: the peer merges blocks and
# records but genotypes nothing), for N = 10 and 100 by default, one run each
# at all threads. The gVCFs are made up here over the reference: per sample,
# reference blocks of 50 to 500 bases and SNP records, most of them at sites
# shared by the cohort. Prints wall seconds, peak memory (GNU time) and the
# ratio peer / ours (above 1: we are faster).
#
# Usage: bench/gvcftyper_vs_bcftools.sh [DRIVER] [REF] [THREADS] [COUNTS...]
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=$(realpath "${1:-build/driver}")
ref=$(realpath "${2:-data/ref.fa}")
threads=${3:-$JOBS}
shift $(( $# > 3 ? 3 : $# )) || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10 100)
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v bcftools >/dev/null || { echo "bcftools not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local log=$work/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}

max=0
for n in "${counts[@]}"; do [ "$n" -gt "$max" ] && max=$n; done
python3 - "$ref" "$work" "$max" <<'EOF'
import random, sys
ref, work, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
seqs, order, name = {}, [], None
for line in open(ref):
    line = line.strip()
    if line.startswith('>'):
        name = line[1:].split()[0]; order.append(name); seqs[name] = []
    else:
        seqs[name].append(line)
seqs = {k: ''.join(v).upper() for k, v in seqs.items()}
rng = random.Random(7)
shared = {c: sorted(rng.sample(range(1, len(s)), max(1, len(s) // 1000))) for c, s in seqs.items()}
other = {'A': 'C', 'C': 'G', 'G': 'T', 'T': 'A'}
head = ['##fileformat=VCFv4.2',
        '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
        '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">',
        '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
        '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP">',
        '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred likelihoods">',
        '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Total depth">',
        '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)']
head += ['##contig=<ID=%s,length=%d>' % (c, len(seqs[c])) for c in order]
for i in range(n):
    out = open('%s/s%03d.g.vcf' % (work, i), 'w')
    out.write('\n'.join(head) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%03d\n' % i)
    for c in order:
        s, L = seqs[c], len(seqs[c])
        sites = set(p for p in shared[c] if rng.random() < 0.4)
        sites |= set(rng.randrange(1, L) for _ in range(L // 20000 + 1))
        pos = 1
        for p in sorted(sites) + [L + 1]:
            while pos < p:
                end = min(p - 1, pos + rng.randrange(50, 500))
                out.write('%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:30:60:25:0,60,900\n'
                          % (c, pos, s[pos - 1], end))
                pos = end + 1
            if p > L:
                break
            b = s[p - 1]
            if b not in other:
                continue
            hom = rng.random() < 0.3
            gt, ad, pl = ('1/1', '0,30,0', '900,90,0,900,90,900') if hom else ('0/1', '15,15,0', '400,0,400,500,450,900')
            out.write('%s\t%d\t.\t%s\t%s,<NON_REF>\t300\t.\tDP=30\tGT:AD:DP:GQ:PL\t%s:%s:30:90:%s\n'
                      % (c, p, b, other[b], gt, ad, pl))
            pos = p + 1
    out.close()
EOF
for f in "$work"/*.g.vcf; do bgzip -f "$f" && tabix -p vcf "$f.gz"; done

echo "reference: $ref, threads: $threads"
for n in "${counts[@]}"; do
  ls "$work"/s*.g.vcf.gz | head -n "$n" > "$work/list.txt"
  read -r o_t o_m < <(measure "$driver" -t "$threads" -r "$ref" --algo GVCFtyper "$work/ours.vcf.gz" - \
                        < "$work/list.txt")
  read -r p_t p_m < <(measure bcftools merge -g "$ref" -l "$work/list.txt" -Oz -o "$work/peer.vcf.gz")
  printf "%4d gVCFs: peer merge %7.2fs %6d MiB  ours %7.2fs %6d MiB  ratio %s\n" "$n" "$p_t" $((p_m / 1024)) \
    "$o_t" $((o_m / 1024)) "$(awk -v a="$p_t" -v b="$o_t" 'BEGIN { printf "%.2f", a / b }')"
done
