"""Brent's search written out step by step, for the evaluation sequences of
BrentOptimizer, and scipy's bounded search beside it.

usage: brent_oracle.py OUT
Writes, per test function: "seq NAME x1 x2 ..." (the points evaluated by the
step-by-step search, %.17g) and "scipy NAME x" (minimize_scalar's maximum).
"""
import math
import struct
import sys

from scipy.optimize import minimize_scalar

C = 0.3819659948348999


def bits(x):
    return struct.unpack('<q', struct.pack('<d', x))[0]


def ulp_equal(x, y):
    xi, yi = bits(x), bits(y)
    if (xi < 0) == (yi < 0):
        return abs(xi - yi) <= 1
    pos, neg = (yi, xi) if xi < 0 else (xi, yi)
    return pos + (neg + 2 ** 63) <= 1


def brent(fn, minimize, b1, b2, start, max_iter=1000, rel=1e-3, abso=1e-3):
    seq = []

    def obj(u):
        seq.append(u)
        return fn(u)

    a, b = min(b1, b2), max(b1, b2)
    x = v = w = start
    d = e = 0.0
    f0 = obj(start)
    fx = f0 if minimize else -f0
    fv = fw = fx
    k = 0
    while True:
        m = 0.5 * (a + b)
        tol1 = rel * abs(x) + abso
        tol2 = 2 * tol1
        if abs(x - m) <= tol2 - 0.5 * (b - a):
            return seq
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2 * (q - r)
            if q > 0:
                p = -p
            else:
                q = -q
            r = e
            e = d
            if p > q * (a - x) and p < q * (b - x) and abs(p) < abs(0.5 * q * r):
                d = p / q
                u = x + d
                if u - a < tol2 or b - u < tol2:
                    d = tol1 if x <= m else -tol1
            else:
                e = b - x if x < m else a - x
                d = C * e
        else:
            e = b - x if x < m else a - x
            d = C * e
        if abs(d) < tol1:
            u = x + tol1 if d >= 0 else x - tol1
        else:
            u = x + d
        fu = obj(u)
        gu = fu if minimize else -fu
        if gu <= fx:
            if u < x:
                b = x
            else:
                a = x
            v, fv, w, fw, x, fx = w, fw, x, fx, u, gu
        else:
            if u < x:
                a = u
            else:
                b = u
            if gu <= fw or ulp_equal(w, x):
                v, fv, w, fw = w, fw, u, gu
            elif gu <= fv or ulp_equal(v, x) or ulp_equal(v, w):
                v, fv = u, gu
        k += 1
        if k == max_iter:
            return seq


# name -> (function, lower, upper, start); every one is maximised.
FUNCTIONS = {
    'quadratic': (lambda u: -(u - 0.3) ** 2, 0.0, 0.5, 0.1),
    'cosine': (lambda u: math.cos(u - 1.2), 0.0, 3.0, 0.5),
    'gammaish': (lambda u: 3 * math.log(u) - 2 * u, 0.1, 5.0, 4.0),
    'binomial': (lambda u: 13 * math.log(u) + 37 * math.log(1 - u), 0.0, 0.5, 0.25),
    'quartic': (lambda u: -(u - 0.71) ** 4 - 0.1 * u, -1.0, 2.0, -0.5),
}

with open(sys.argv[1], 'w') as out:
    for name, (fn, lo, hi, start) in FUNCTIONS.items():
        seq = brent(fn, False, lo, hi, start)
        out.write('seq %s %s\n' % (name, ' '.join('%.17g' % u for u in seq)))
        res = minimize_scalar(lambda u: -fn(u), bounds=(lo, hi), method='bounded', options={'xatol': 1e-6})
        out.write('scipy %s %.17g\n' % (name, res.x))
