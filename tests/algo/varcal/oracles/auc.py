#!/usr/bin/python3
"""AUC of the VQSLOD against hidden labels.

  auc.py labels.tsv vqslod.tsv   (both: POS <tab> value)
"""
import sys

labels = dict(tuple(map(float, l.split()[:2])) for l in open(sys.argv[1]))
scores = [(float(l.split()[1]), labels[float(l.split()[0])]) for l in open(sys.argv[2])]
pos = [s for s, y in scores if y == 1]
neg = [s for s, y in scores if y == 0]
wins = 0.0
neg.sort()
import bisect
for s in pos:
    lo = bisect.bisect_left(neg, s)
    hi = bisect.bisect_right(neg, s)
    wins += lo + 0.5 * (hi - lo)
print("%.6f" % (wins / (len(pos) * len(neg))))
