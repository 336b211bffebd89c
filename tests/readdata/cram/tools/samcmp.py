#!/usr/bin/env python3
"""Compares two SAM record streams: columns 1-11 equal, tags equal as sets.

    samcmp.py EXPECTED.sam ACTUAL.sam

MD and NM are compared only where both sides carry them (a CRAM reader
regenerates them; EXPECTED should come from `samtools calmd` when they
matter). Prints the first differences and exits 1 when any."""
import sys


def records(path):
    with open(path) as f:
        for line in f:
            if line.startswith('@'):
                continue
            yield line.rstrip('\n').split('\t')


def tags(fields):
    out = {}
    for t in fields[11:]:
        key = t[:2]
        typ, val = t[3], t[5:]
        if typ in 'cCsSiI':
            typ = 'i'
        if typ == 'f':
            val = '%g' % float(val)
        if typ == 'B':
            # Integer arrays may change width between writers.
            sub, _, rest = val.partition(',')
            if sub in 'cCsSiI':
                sub = 'i'
            val = sub + ',' + rest
        out[key] = (typ, val)
    return out


def main():
    exp, act = records(sys.argv[1]), records(sys.argv[2])
    bad = n = 0
    while True:
        e, a = next(exp, None), next(act, None)
        if e is None and a is None:
            break
        n += 1
        if e is None or a is None:
            print('record %d: one side ends early' % n)
            bad += 1
            break
        why = None
        if e[:11] != a[:11]:
            why = 'columns 1-11 differ'
        else:
            te, ta = tags(e), tags(a)
            for k in ('MD', 'NM'):
                if k in te and k in ta and te[k] != ta[k]:
                    why = '%s differs' % k
                te.pop(k, None)
                ta.pop(k, None)
            if why is None and te != ta:
                why = 'tags differ'
        if why:
            bad += 1
            if bad <= 5:
                print('record %d: %s\n  %s\n  %s' % (n, why, '\t'.join(e), '\t'.join(a)))
    print('%d records, %d differ' % (n, bad))
    sys.exit(1 if bad else 0)


main()
