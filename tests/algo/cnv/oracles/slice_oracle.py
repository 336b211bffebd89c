"""The slice sampler and its exponential variate written out step by step
over the 48-bit congruential generator, and scipy's Kolmogorov-Smirnov tests
of draws made by SliceSampler.

usage: slice_oracle.py seq SEED N OUT
  N exponential draws (mean 1) from SEED, then from SEED again N slice steps
  of a chain on the truncated normal below; %.17g, one per line.
usage: slice_oracle.py ks EXPFILE SLICEFILE OUT
  "exp P" and "slice P": kstest p-values against the exponential
  distribution and the truncated normal.
"""
import math
import sys

MU, SD, LO, HI, WIDTH = 0.3, 0.2, 0.0, 0.5, 0.1


class Lcg48:
    def __init__(self, seed):
        self.state = (seed ^ 0x5DEECE66D) & ((1 << 48) - 1)

    def next(self, bits):
        self.state = (self.state * 0x5DEECE66D + 0xB) & ((1 << 48) - 1)
        return self.state >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def next_boolean(self):
        return self.next(1) != 0


def table():
    q, fact, s = [], 1.0, 0.0
    for j in range(1, 20):
        fact *= j
        s += math.pow(0.6931471805599453, j) / fact
        q.append(s)
        if s >= 1:
            break
    return q


Q = table()


def sample_exponential(mean, rng):
    a = 0.0
    u = rng.next_double()
    while u < 0.5:
        u += u
        a += Q[0]
    u += u - 1
    if u <= Q[0]:
        return mean * (a + u)
    umin = rng.next_double()
    k = 1
    while True:
        v = rng.next_double()
        umin = min(v, umin)
        if u <= Q[k]:
            break
        k += 1
    return mean * (a + umin * Q[0])


def slice_sample(rng, f, lo, hi, x, w):
    eps = 1e-10
    clamp = lambda v: min(hi - eps, max(lo + eps, v))
    x0 = clamp(x)
    z = f(x0) - sample_exponential(1.0, rng)
    left = x0 - rng.next_double() * w
    right = left + w
    fl = f(left) if left > lo else -math.inf
    fr = f(right) if right < hi else -math.inf
    i = 0
    while i < 16 and (z < fl or z < fr):
        if rng.next_boolean():
            left -= right - left
            fl = f(left) if left > lo else -math.inf
        else:
            right += right - left
            fr = f(right) if right < hi else -math.inf
        i += 1
    for _ in range(100):
        c = left + rng.next_double() * (right - left)
        if lo < c < hi and f(c) > z:
            return clamp(c)
        if c < x0:
            left = c
        else:
            right = c
    return clamp(left + rng.next_double() * (right - left))


def log_density(x):
    d = (x - MU) / SD
    return -0.5 * d * d


if sys.argv[1] == 'seq':
    seed, n = int(sys.argv[2]), int(sys.argv[3])
    out = []
    rng = Lcg48(seed)
    out += [sample_exponential(1.0, rng) for _ in range(n)]
    rng = Lcg48(seed)
    x = 0.45
    for _ in range(n):
        x = slice_sample(rng, log_density, LO, HI, x, WIDTH)
        out.append(x)
    with open(sys.argv[4], 'w') as f:
        f.write(''.join('%.17g\n' % v for v in out))
else:
    from scipy import stats
    exp = [float(v) for v in open(sys.argv[2]).read().split()]
    sl = [float(v) for v in open(sys.argv[3]).read().split()]
    a, b = (LO - MU) / SD, (HI - MU) / SD
    with open(sys.argv[4], 'w') as f:
        f.write('%.6g\n' % stats.kstest(exp, 'expon').pvalue)
        f.write('%.6g\n' % stats.kstest(sl, stats.truncnorm(a, b, loc=MU, scale=SD).cdf).pvalue)
