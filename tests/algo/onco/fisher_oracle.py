#!/usr/bin/python3
"""One-sided Fisher p-values of 2x2 tables with scipy: per input line
"c00 c01 c10 c11" the smaller of the two one-sided tails, which is the tail
on the far side of the observed table from the most probable one."""

import sys

import scipy.stats

for line in open(sys.argv[1]):
    c = [int(v) for v in line.split()]
    if not c:
        continue
    table = [[c[0], c[1]], [c[2], c[3]]]
    less = scipy.stats.fisher_exact(table, alternative="less").pvalue
    greater = scipy.stats.fisher_exact(table, alternative="greater").pvalue
    print("%.17g" % min(less, greater))
