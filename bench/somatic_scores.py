"""Reads the output of scripts/score-somatic.py for the bench scripts."""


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
