"""Reads the output of scripts/score-somatic.py for the bench scripts, and
prints their shared tables:

  somatic_scores.py table WORK NAME:TITLE...   PASS-call scores of the runs
                                               WORK/NAME.score, one row each;
  somatic_scores.py af AF_TSV REF BAM MAPQ     tumour AF of the calls
                                               (CHROM POS REF ALT AF rows)
                                               against alt / (ref + alt) of
                                               bcftools mpileup -a AD -B -x
                                               -Q 0 -q MAPQ over BAM.
"""
import os
import subprocess
import sys


def read_score(path):
    """(bins, calls): bins maps (SNV or INDEL, designed fraction) to
    "found/total"; calls holds the call count 'n', 'precision' and the calls
    at germline truth sites 'germline'."""
    bins, calls = {}, {}
    for line in open(path):
        f = line.rstrip('\n').split('\t')
        if f[0] in ('SNV', 'INDEL'):
            bins[(f[0], f[1])] = '%s/%s' % (f[2], f[3])
        elif f[0] == 'calls':
            calls['n'], calls['precision'] = f[1], f[5]
        elif f[0].startswith('calls at germline'):
            calls['germline'] = f[1]
    return bins, calls


def print_table(work, names):
    runs = {n: read_score(os.path.join(work, n + '.score')) for n, _ in names}
    print('== PASS calls: found/total per designed allele fraction, SNV / indel')
    afs = sorted({af for n, _ in names for _, af in runs[n][0]}, key=float)
    print('| caller | ' + ' | '.join(afs) + ' | PASS calls | precision | at germline sites |')
    print('|---' * (len(afs) + 4) + '|')
    for n, title in names:
        bins, c = runs[n]
        cells = ['%s / %s' % (bins.get(('SNV', af), '-'), bins.get(('INDEL', af), '-')) for af in afs]
        print('| %s | %s | %s | %s | %s |' % (title, ' | '.join(cells), c['n'], c['precision'], c['germline']))


def print_af_vs_mpileup(af_tsv, ref, bam, mapq):
    ours = {}
    for line in open(af_tsv):
        c, p, r, a, af = line.rstrip('\n').split('\t')[:5]
        ours[(c, p)] = (a, float(af))
    if not ours:
        print('no SNV to compare')
        return
    sites = af_tsv + '.sites'
    with open(sites, 'w') as f:
        for c, p in ours:
            f.write('%s\t%s\n' % (c, p))
    pileup = subprocess.run('bcftools mpileup -a AD -B -x -Q 0 -q %s -f %s -T %s %s 2>/dev/null | '
                            "bcftools query -f '%%CHROM\\t%%POS\\t%%REF\\t%%ALT\\t[%%AD]\\n'" % (mapq, ref, sites, bam),
                            shell=True, check=True, capture_output=True, text=True).stdout
    worst, diffs = None, []
    for line in pileup.splitlines():
        c, p, r, alts, ad = line.split('\t')
        if (c, p) not in ours:
            continue
        a, af = ours[(c, p)]
        alts, ad = alts.split(','), [int(x) for x in ad.split(',')]
        alt = ad[alts.index(a) + 1] if a in alts else 0
        if ad[0] + alt == 0:
            continue
        d = abs(af - alt / (ad[0] + alt))
        diffs.append(d)
        if worst is None or d > worst[0]:
            worst = (d, c, p, af, alt, ad[0] + alt)
    diffs.sort()
    if worst:
        print('tumour AF vs mpileup at %d SNVs: largest %.3f (%s:%s, ours %.3f, mpileup %d/%d), median %.3f, '
              '95th percentile %.3f' % (len(diffs), worst[0], worst[1], worst[2], worst[3], worst[4], worst[5],
                                        diffs[len(diffs) // 2], diffs[int(len(diffs) * 0.95)]))


if __name__ == '__main__':
    if sys.argv[1] == 'table':
        print_table(sys.argv[2], [tuple(a.split(':', 1)) for a in sys.argv[3:]])
    elif sys.argv[1] == 'af':
        print_af_vs_mpileup(*sys.argv[2:6])
