"""Simulated allele counts and copy-ratio values, drawn with numpy.

usage: draws_oracle.py sites SEED DEPTH OUT COUNT:FRACTION [COUNT:FRACTION ...]
  COUNT heterozygous sites per minor-allele fraction, in order: at each the
  minor allele is the alternative or the reference one with probability 1/2,
  and the alternative count is binomial(DEPTH, its fraction). OUT gets one
  line "ALT REF" per site.
usage: draws_oracle.py values SEED SD OUT COUNT:MEAN [COUNT:MEAN ...]
  COUNT normal values of mean MEAN and standard deviation SD per group, in
  order. OUT gets one value per line, %.17g.
"""
import sys

import numpy as np

kind, seed, scale, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
groups = [(int(g.split(':')[0]), float(g.split(':')[1])) for g in sys.argv[5:]]
rng = np.random.default_rng(seed)
with open(out, 'w') as f:
    for count, value in groups:
        if kind == 'sites':
            depth = int(scale)
            minor_is_alt = rng.random(count) < 0.5
            alt = rng.binomial(depth, np.where(minor_is_alt, value, 1 - value))
            for a in alt:
                f.write('%d %d\n' % (a, depth - a))
        else:
            for v in rng.normal(value, float(scale), count):
                f.write('%.17g\n' % v)
