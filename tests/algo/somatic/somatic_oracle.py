#!/usr/bin/python3
"""Reference values for the somatic models, written apart from the C++ code.

Prints one value per line: "<name> <index...> <value>" with values in repr
form (inf and -inf spelled so). Run with the system python3 (scipy).
"""
import math
import sys

import numpy as np
from scipy.stats import binom

F32 = lambda x: float(np.float32(x))


def lg(x):
    return -math.inf if x == 0 else math.log10(x)


def out(name, idx, v):
    sys.stdout.write('%s %s %r\n' % (name, ' '.join(str(i) for i in idx), float(v)))


def tables(min_bq):
    for q in range(257):
        e = 10 ** (q / -10)
        out('err', [q], e)
        out('other', [q], lg((e + e) / 3))
        out('pass', [q], 1 if q >= min_bq else 0)
        out('q20', [q], 1 if q > 19 else 0)
        for ref in range(4):
            for alt in range(4):
                for base in range(4):
                    if base == ref:
                        v = lg(1 - e)
                    elif base == alt:
                        v = lg(e / 3)
                    else:
                        v = lg((e + e) / 3)
                    out('null', [ref, alt, base, q], v)


GT = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2), (0, 3), (1, 3), (2, 3), (3, 3)]


def model(tag, f, d):
    for r in range(4):
        w1, w2 = [], []
        for x, y in GT:
            if x == y:
                a, b = 0.5, 0.5
            elif x == r:
                a, b = 1 - f, f
            elif y == r:
                a, b = f, 1 - f
            else:
                a, b = 0.5, 0.5
            w1.append(lg(a))
            w2.append(lg(b))
        for base in range(4):
            for q in list(range(46)) + [60, 93, 255, 256]:
                if q == 0:
                    P = [1.0] * 4
                else:
                    e = 10 ** (q / -10)
                    P = []
                    for al in range(4):
                        s = 0.0
                        for k in range(4):
                            lt = lg(1 - d) if k == al else lg(d / 3)
                            le = lg(1 - e) if base == k else q / -10 - 0.47712125471966244
                            s += 10 ** (lt + le) if lt + le != -math.inf else 0.0
                        P.append(s)
                for g, (x, y) in enumerate(GT):
                    v1 = 10 ** (w1[g] + lg(P[x])) if w1[g] != -math.inf else 0.0
                    v2 = 10 ** (w2[g] + lg(P[y])) if w2[g] != -math.inf else 0.0
                    out(tag, [r, base, q, g], lg(v1 + v2))


def lod_t(k, n, e, b):
    g = k / n
    g0 = b if g > b else g
    pa = lambda y: (1 - e) * y + e * (1 - y)
    pr = lambda y: e * y + (1 - e) * (1 - y)
    return k * (math.log10(pa(g)) - math.log10(pa(g0))) + (n - k) * (math.log10(pr(g)) - math.log10(pr(g0)))


def threshold(n, e, b, T):
    if n == 0:
        return -1, 0.0
    k = np.arange(n + 1, dtype=float)
    g = k / n
    g0 = np.where(g > b, b, g)
    pa = lambda y: (1 - e) * y + e * (1 - y)
    pr = lambda y: e * y + (1 - e) * (1 - y)
    lod = k * (np.log10(pa(g)) - np.log10(pa(g0))) + (n - k) * (np.log10(pr(g)) - np.log10(pr(g0)))
    hit = np.nonzero(lod >= T)[0]
    if len(hit) == 0:
        return -1, 0.0
    j = int(hit[0])
    prev = float(lod[j - 1]) if j > 0 else 0.0
    v = float(lod[j])
    return j, 1 - (T - prev) / (v - prev)


def power(n, k, phi, e, w, y):
    if k < 0:
        return 0.0
    p = (1 - e) * y + w * (1 - y) * e
    s = float(binom.pmf(np.arange(k, n + 1), n, p).sum())
    if k > 0:
        s += phi * float(binom.pmf(k - 1, n, p))
    return s


def normal_power(n, e, T):
    lodn = lambda k: k * math.log10(1 - e) + (n - k) * math.log10(e) - n * math.log10(0.5)
    k = next((j for j in range(n + 1) if lodn(j) >= T), -1)
    if k < 0:
        return 0.0
    s = float(binom.pmf(n - np.arange(k, n + 1), n, e).sum())
    if k > 0:
        s += float(binom.pmf(n - k + 1, n, e)) * (1 - (T - lodn(k - 1)) / (lodn(k) - lodn(k - 1)))
    return s


def powers(maxdepth):
    e = F32(0.001)
    for n in range(maxdepth + 1):
        k, phi = threshold(n, e, F32(0.02), F32(6.3))
        out('tumor', [n], power(n, k, phi, e, 1.0, F32(0.3)))
        k, phi = threshold(n, e, 0.0, F32(2.0))
        out('strand', [n], power(n, k, phi, e, 1.0, 0.15))
        out('normal', [n], normal_power(n, e, F32(2.2)))
        out('dbsnpnormal', [n], normal_power(n, e, F32(5.5)))


if __name__ == '__main__':
    what = sys.argv[1]
    if what == 'tables':
        tables(int(sys.argv[2]))
    elif what == 'models':
        model('m05', 0.5, 0.0)
        model('m002', F32(0.02), 0.0)
        model('m01d', 0.1, 0.01)
    elif what == 'powers':
        powers(int(sys.argv[2]))


def locus():
    """The LODs of a hand-made locus: reference C, tumour 10 C and 5 T at
    quality 30 (C: 5 forward, 5 reverse; T: 3 forward, 2 reverse), the normal
    one C at quality 30."""
    ref, alt = 1, 3
    e = 10 ** (30 / -10)

    def L(b, f):
        if b == ref:
            return math.log10(f * e / 3 + (1 - f) * (1 - e))
        if b == alt:
            return math.log10(f * (1 - e) + (1 - f) * e / 3)
        return math.log10((e + e) / 3)

    def N(b):
        if b == ref:
            return math.log10(1 - e)
        if b == alt:
            return math.log10(e / 3)
        return math.log10((e + e) / 3)

    def gl(bases, f):
        out = [0.0] * 10
        for b in bases:
            P = [(1 - e) if a == b else e / 3 for a in range(4)]
            for g, (x, y) in enumerate(GT):
                if x == y:
                    w1, w2 = 0.5, 0.5
                elif x == ref:
                    w1, w2 = 1 - f, f
                elif y == ref:
                    w1, w2 = f, 1 - f
                else:
                    w1, w2 = 0.5, 0.5
                out[g] += math.log10(w1 * P[x] + w2 * P[y])
        return out

    gi = lambda a, b: GT.index((min(a, b), max(a, b)))
    fwd = [ref] * 5 + [alt] * 3
    rev = [ref] * 5 + [alt] * 2
    t2 = fwd + rev
    f = 5 / 15
    out('t_lod_fstar', [], sum(L(b, f) - N(b) for b in t2))
    ff, rf = 3 / 8, 2 / 7
    out('t_lod_fstar_forward', [], sum(L(b, ff) - N(b) for b in fwd))
    out('t_lod_fstar_reverse', [], sum(L(b, rf) - N(b) for b in rev))
    g = gl(t2, 0.5)
    logsum = lambda a, b: max(a, b) + math.log10(1 + 10 ** (min(a, b) - max(a, b)))
    out('init_t_lod', [], logsum(g[gi(ref, alt)], g[gi(alt, alt)]) - g[gi(ref, ref)])
    c = gl([ref] * 15, F32(0.02))   # readsToKeep 0: every T scored as C
    out('contaminant_lod', [], c[gi(ref, alt)] - c[gi(ref, ref)])
    n = gl([ref], 0.5)
    out('init_n_lod', [], n[gi(ref, ref)] - logsum(n[gi(ref, alt)], n[gi(alt, alt)]))


if __name__ == '__main__' and sys.argv[1] == 'locus':
    locus()
