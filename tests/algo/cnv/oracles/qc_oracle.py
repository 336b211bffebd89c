# qc_oracle.py JOBS: the panel preparation steps recomputed with numpy, for
# each line "MODE IN OUT [params]" of the file JOBS.
#   lowmedian IN OUT p: rounding, low-median removal, division by the factors;
#     OUT holds the factors line, then the matrix.
#   qc IN OUT a b c d: zero filters, extreme medians, imputation (rows of
#     zeros removed first), truncation, log2 over column medians, centring.
import math
import sys
import numpy as np


def pct(x, p):
    return np.percentile(np.asarray(x, dtype=float), p, method="weibull")


def round_value(v):
    def half_away(x):
        return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)
    if 1e-10 < v < 1:
        d = 1.0
        while 1e-10 < v < 1:
            v *= 10
            d *= 10
        return half_away(v * 1000) / 1000 / d
    return half_away(v * 1000) / 1000



def run(args):
    mode, src, dst = args[0], args[1], args[2]
    m = np.loadtxt(src, ndmin=2)
    if mode == "lowmedian":
        p = float(args[3])
        m = np.vectorize(round_value)(m)
        med = np.median(m, axis=1)
        thr = pct(med, p)
        keep = (med - thr) / thr >= -1e-5
        m, med = m[keep], med[keep]
        m = np.where(med[:, None] == 0, 0.0, m / np.where(med == 0, 1, med)[:, None])
        with open(dst, "w") as out:
            out.write(" ".join("%.17g" % f for f in med) + "\n")
            np.savetxt(out, m, fmt="%.17g")
    else:
        a, b, c, d = (float(x) for x in args[3:7])
        zero = lambda x: np.abs(x) < 1e-10
        max_zeros = math.ceil(a * m.shape[0] / 100)
        m = m[:, zero(m).sum(axis=0) <= max_zeros]
        max_zeros = math.ceil(m.shape[1] * b / 100)
        m = m[zero(m).sum(axis=1) <= max_zeros]
        cm = np.median(m, axis=0)
        hi, lo = pct(cm, 100 - c), pct(cm, c)
        m = m[:, (cm >= lo) & (cm <= hi)]
        m = m[~zero(m).all(axis=1)]
        for r in range(m.shape[0]):
            z = zero(m[r])
            if z.any():
                m[r, z] = np.median(m[r, ~z])
        lo, hi = pct(m.ravel(), d), pct(m.ravel(), 100 - d)
        m = np.clip(m, lo, hi)
        m = np.log2(m / np.median(m, axis=0))
        m = m - np.median(np.median(m, axis=0))
        np.savetxt(dst, m, fmt="%.17g")


for line in open(sys.argv[1]):
    if line.strip():
        run(line.split())
