#!/usr/bin/env python3
"""What each rejection filter of TNsnv does on a simulated pair, from one
run's call-statistics table.

  bench/tnsnv_filter_figures.py PAIR_DIR ref.fa call_stats.txt

PAIR_DIR is a pair of scripts/simulate-tumor-normal.sh (somatic.vcf.gz, and
contaminant.vcf.gz when made with --tumor-contaminant). Every line of the
table is the reported allele of one position with its rejection reasons.
Prints, tab-separated, one row per rule set: the calls that pass, how many
are true, precision, recall per designed allele fraction and from 0.1 up,
and the false calls at the contaminant's alleles, at the after-GG miscall
(after GG, or before CC) and elsewhere. The rule sets: the run as written;
the run without each filter that rejected something (a call passes when
that filter was its only reason); and the strand-artifact filter with lower
power thresholds than the run's (recomputed from the table's strand powers
and per-strand LODs, min_strand_bias_lod 2), to show what the power
condition costs at this depth.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from somatic_score import Scorer  # noqa: E402


def main():
    pair, ref, stats = sys.argv[1:4]
    scorer = Scorer(pair, ref)
    rows = []
    with open(stats) as f:
        header = None
        for line in f:
            if line.startswith('##'):
                continue
            c = line.rstrip('\n').split('\t')
            if header is None:
                header = {name: i for i, name in enumerate(c)}
                continue
            get = lambda k: c[header[k]]
            reasons = set(r for r in get('failure_reasons').split(',') if r)
            key = (get('contig'), int(get('position')), get('alt_allele'))
            rows.append((key, reasons, float(get('power_to_detect_positive_strand_artifact')),
                         float(get('power_to_detect_negative_strand_artifact')),
                         float(get('t_lod_fstar_forward')), float(get('t_lod_fstar_reverse'))))
    def score(label, passing):
        print('\t'.join([label] + scorer.row(passing)))

    print('\t'.join(['rules'] + scorer.columns()))
    score('as run', [r[0] for r in rows if not r[1]])
    for reason in sorted(set().union(*[r[1] for r in rows])):
        score('without ' + reason, [r[0] for r in rows if r[1] <= {reason}])
    for power in (0.8, 0.7, 0.6, 0.5):
        passing = []
        for key, reasons, pos, neg, lodf, lodr in rows:
            strand = (neg >= power and lodf < 2.0) or (pos >= power and lodr < 2.0)
            if not (reasons - {'strand_artifact'}) and not strand:
                passing.append(key)
        score('strand power >= %.1f' % power, passing)


if __name__ == '__main__':
    main()
