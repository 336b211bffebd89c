#!/usr/bin/env python3
"""Scores somatic calls against the truth of scripts/simulate-tumor-normal.sh.

  scripts/score-somatic.py [--pass-only] [--small-only] [--summary]
      ref.fa somatic.vcf.gz germline.vcf.gz calls.vcf.gz

Calls and truth are normalised with `bcftools norm -f ref.fa -m -any`, then
matched by contig, position, REF and ALT. Prints recall per designed allele
fraction (INFO AF of the truth) for SNVs and for indels, precision over all
calls, and the number of calls at germline truth sites. --pass-only keeps
calls whose FILTER is PASS (or "."); --small-only leaves out the records
whose ALT is not written in bases (structural variants: <DEL>, breakends).
--summary adds one last line, "summary", then tab-separated pairs: calls,
precision, recall (every truth record), snv_recall and indel_recall.
"""
import argparse
import subprocess
import sys


def plain_bases(alt):
    return alt != '' and all(c in 'ACGTNacgtn' for c in alt)


def records(ref, path, pass_only=False, small_only=False):
    norm = subprocess.run(['bcftools', 'norm', '-f', ref, '-m', '-any', '-Ov', path],
                          check=True, capture_output=True, text=True).stdout
    out = []
    for line in norm.splitlines():
        if line.startswith('#'):
            continue
        f = line.split('\t')
        if pass_only and f[6] not in ('PASS', '.'):
            continue
        if small_only and not plain_bases(f[4]):
            continue
        info = dict(kv.split('=', 1) if '=' in kv else (kv, '') for kv in f[7].split(';'))
        out.append((f[0], int(f[1]), f[3], f[4], info.get('AF', '')))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pass-only', action='store_true')
    ap.add_argument('--small-only', action='store_true')
    ap.add_argument('--summary', action='store_true')
    ap.add_argument('ref')
    ap.add_argument('truth')
    ap.add_argument('germline')
    ap.add_argument('calls')
    a = ap.parse_args()
    truth = records(a.ref, a.truth)
    germline = {(c, p) for c, p, r, al, af in records(a.ref, a.germline)}
    calls = records(a.ref, a.calls, a.pass_only, a.small_only)
    called = {(c, p, r, al) for c, p, r, al, af in calls}
    truthKeys = {(c, p, r, al) for c, p, r, al, af in truth}
    bins = {}
    for c, p, r, al, af in truth:
        kind = 'SNV' if len(r) == 1 and len(al) == 1 else 'INDEL'
        b = bins.setdefault((kind, af), [0, 0])
        b[1] += 1
        if (c, p, r, al) in called:
            b[0] += 1
    print('kind\tAF\tfound\ttotal\trecall')
    for (kind, af) in sorted(bins, key=lambda k: (k[0], float(k[1]))):
        found, total = bins[(kind, af)]
        print('%s\t%s\t%d\t%d\t%.3f' % (kind, af, found, total, found / total if total else 0))
    tp = sum(1 for k in called if k in truthKeys)
    print('calls\t%d\ttrue\t%d\tprecision\t%.3f' % (len(called), tp, tp / len(called) if called else 0))
    print('calls at germline sites\t%d' % sum(1 for c, p, r, al in called if (c, p) in germline))
    if a.summary:
        def recall(kinds):
            found = sum(v[0] for k, v in bins.items() if k[0] in kinds)
            total = sum(v[1] for k, v in bins.items() if k[0] in kinds)
            return found / total if total else 0
        print('summary\tcalls\t%d\tprecision\t%.3f\trecall\t%.3f\tsnv_recall\t%.3f\tindel_recall\t%.3f' %
              (len(called), tp / len(called) if called else 0, recall(('SNV', 'INDEL')), recall(('SNV',)),
               recall(('INDEL',))))


if __name__ == '__main__':
    sys.exit(main())
