"""Two-sample statistics of the segment merging.

usage: merge_oracle.py IN OUT   IN holds pairs of lines (x values, y values);
OUT gets per pair scipy.stats.ks_2samp(x, y).statistic and
numpy.median(numpy.subtract.outer(x, y)), %.17g, one per line.
"""
import sys

import numpy as np
from scipy.stats import ks_2samp

lines = open(sys.argv[1]).read().split('\n')
with open(sys.argv[2], 'w') as out:
    for i in range(0, len(lines) - 1, 2):
        x = np.array([float(v) for v in lines[i].split()])
        y = np.array([float(v) for v in lines[i + 1].split()])
        out.write('%.17g\n%.17g\n' % (ks_2samp(x, y).statistic, np.median(np.subtract.outer(x, y))))
