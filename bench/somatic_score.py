#!/usr/bin/env python3
"""SNV calls of a somatic caller against the truth of
scripts/simulate-tumor-normal.sh, with the false calls sorted by cause.

  bench/somatic_score.py [--pass-only] [--min-tlod X] [--label NAME]
      PAIR_DIR ref.fa calls.vcf.gz

PAIR_DIR holds somatic.vcf.gz, germline.vcf.gz and, for a pair made with
--tumor-contaminant, contaminant.vcf.gz. Only SNVs count (a call or truth
record whose REF and ALT are one base each, after `bcftools norm -m -any`).
Prints one tab-separated line: the label, calls, true calls, precision,
recall per designed allele fraction, recall from 0.1 up, and the false calls
at the contaminant's alleles, at the after-GG miscall (the base after GG, or
before CC: the same error read from the other strand), at germline sites and
elsewhere. --pass-only keeps FILTER PASS (or "."); --min-tlod keeps calls
whose INFO TLOD is at least X.
"""
import argparse
import os
import subprocess


def records(ref, path):
    norm = subprocess.run(['bcftools', 'norm', '-f', ref, '-m', '-any', '-Ov', path],
                          check=True, capture_output=True, text=True).stdout
    for line in norm.splitlines():
        if line.startswith('#'):
            continue
        f = line.split('\t')
        if len(f[3]) != 1 or len(f[4]) != 1:
            continue
        info = dict(kv.split('=', 1) if '=' in kv else (kv, '') for kv in f[7].split(';'))
        yield f, info


def reference(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith('>'):
                if name:
                    seqs[name] = ''.join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name:
        seqs[name] = ''.join(parts).upper()
    return seqs


def load_truth(pair, ref):
    """(somatic SNVs -> designed fraction, contaminant SNV keys) of a pair;
    keys are (contig, 1-based position, ALT)."""
    truth = {(f[0], int(f[1]), f[4]): float(info['AF']) for f, info in
             records(ref, os.path.join(pair, 'somatic.vcf.gz'))}
    contaminant = set()
    if os.path.exists(os.path.join(pair, 'contaminant.vcf.gz')):
        contaminant = {(f[0], int(f[1]), f[4]) for f, _ in records(ref, os.path.join(pair, 'contaminant.vcf.gz'))}
    return truth, contaminant


class Scorer:
    """Scores sets of called SNV keys against one pair's truth."""

    def __init__(self, pair, ref):
        self.seqs = reference(ref)
        self.truth, self.contaminant = load_truth(pair, ref)
        self.germline = {(f[0], int(f[1])) for f, _ in records(ref, os.path.join(pair, 'germline.vcf.gz'))}
        self.bins = sorted(set(self.truth.values()))

    def columns(self):
        return ['calls', 'true', 'precision'] + ['recall_%g' % b for b in self.bins] + \
            ['recall_0.1up', 'false_contaminant', 'false_after_GG', 'false_germline', 'false_other']

    def row(self, called):
        called = set(called)
        found = {b: 0 for b in self.bins}
        total = {b: 0 for b in self.bins}
        for key, af in self.truth.items():
            total[af] += 1
            found[af] += key in called
        causes = {'contaminant': 0, 'after_GG': 0, 'germline': 0, 'other': 0}
        for c, p, alt in called:
            if (c, p, alt) in self.truth:
                continue
            s, i = self.seqs[c], p - 1
            if (c, p, alt) in self.contaminant:
                causes['contaminant'] += 1
            elif s[max(0, i - 2):i] == 'GG' or s[i + 1:i + 3] == 'CC':
                causes['after_GG'] += 1
            elif (c, p) in self.germline:
                causes['germline'] += 1
            else:
                causes['other'] += 1
        tp = sum(1 for k in called if k in self.truth)
        hi = [b for b in self.bins if b >= 0.1]
        out = [str(len(called)), str(tp), '%.3f' % (tp / len(called) if called else 0)]
        out += ['%.3f' % (found[b] / total[b]) for b in self.bins]
        out += ['%.3f' % (sum(found[b] for b in hi) / max(1, sum(total[b] for b in hi)))]
        return out + [str(v) for v in causes.values()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pass-only', action='store_true')
    ap.add_argument('--min-tlod', type=float)
    ap.add_argument('--label', default='calls')
    ap.add_argument('--header', action='store_true', help='print the column names first')
    ap.add_argument('pair')
    ap.add_argument('ref')
    ap.add_argument('calls')
    a = ap.parse_args()
    scorer = Scorer(a.pair, a.ref)
    called = set()
    for f, info in records(a.ref, a.calls):
        if a.pass_only and f[6] not in ('PASS', '.'):
            continue
        if a.min_tlod is not None and float(info.get('TLOD', '-inf').split(',')[0]) < a.min_tlod:
            continue
        called.add((f[0], int(f[1]), f[4]))
    if a.header:
        print('\t'.join(['label'] + scorer.columns()))
    print('\t'.join([a.label] + scorer.row(called)))


if __name__ == '__main__':
    main()
