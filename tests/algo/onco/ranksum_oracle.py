#!/usr/bin/python3
"""Rank-sum z of the first list against the second with scipy: mid-ranks
(scipy.stats.rankdata), the tie-corrected variance of U and a continuity
correction of half a unit of U as if U - mean had the sign of the direction,
-1. Per input line "FIRST... | SECOND...", one z."""

import math
import sys

import numpy as np
import scipy.stats

DIRECTION = -1

for line in open(sys.argv[1]):
    if not line.strip():
        continue
    left, right = line.split("|")
    a = [int(v) for v in left.split()]
    b = [int(v) for v in right.split()]
    na, nb = len(a), len(b)
    n = na + nb
    ranks = scipy.stats.rankdata(a + b)  # mid-ranks for ties
    u = ranks[:na].sum() - na * (na + 1) / 2.0
    _, counts = np.unique(a + b, return_counts=True)
    ties = float(((counts ** 3) - counts).sum())
    var = na * nb / 12.0 * ((n + 1) - ties / (n * (n - 1)))
    print("%.17g" % ((u - na * nb / 2.0 - 0.5 * DIRECTION) / math.sqrt(var)))
