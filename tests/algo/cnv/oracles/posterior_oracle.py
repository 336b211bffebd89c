"""Oracles of the posterior summaries and the copy-ratio outlier draw.

usage: posterior_oracle.py deciles IN OUT   per input line of samples, the
  nine deciles by numpy.percentile(method='weibull')
usage: posterior_oracle.py betainv IN OUT   per input line "a b u",
  scipy.special.betaincinv(a, b, u)
%.17g, one value per output line.
"""
import sys

import numpy as np
from scipy.special import betaincinv

with open(sys.argv[2]) as inp, open(sys.argv[3], 'w') as out:
    for line in inp:
        v = [float(x) for x in line.split()]
        if sys.argv[1] == 'deciles':
            res = np.percentile(np.asarray(v), [10, 20, 30, 40, 50, 60, 70, 80, 90], method='weibull')
        else:
            res = [betaincinv(v[0], v[1], v[2])]
        out.write(''.join('%.17g\n' % r for r in res))
