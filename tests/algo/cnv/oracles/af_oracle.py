"""The allele-fraction likelihoods written out with scipy.special, for
AllelicFraction and its free functions.

usage: af_oracle.py IN OUT      one result per input line, %.17g:
  site a r lambda f             the two-binomial site log-likelihood
  bias a r alpha beta f         the bias-integrated (gamma approximated) one
  seg mu var pi f a r a r ...   a segment's log-likelihood
  init a r a r ...              a segment's initial minor fraction
usage: af_oracle.py --quad OUT  the largest relative difference between the
  gamma approximation and the integral computed by quadrature, over counts
  up to 200 and a grid of priors and fractions ("maxrel X").
"""
import math
import sys

import numpy as np
from scipy.integrate import quad
from scipy.special import betainc, gammaln


def site(a, r, lam, f):
    n = a + r
    lf, lg, ll = math.log(f), math.log(1 - f), math.log(lam)
    l1 = (lg + ll) * r + lf * a - n * math.log((1 - f) * lam + f)
    l2 = (lf + ll) * r + lg * a - n * math.log(f * lam + (1 - f))
    hi, lo = max(l1, l2), min(l1, l2)
    return hi + math.log(math.exp(lo - hi) + 1)


def bias(a, r, alpha, beta, f):
    n = a + r
    w = (a - alpha + 1) * (1 - f) + beta * f
    lam0 = (math.sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f))
    y = (1 - f) / (f + (1 - f) * lam0)
    kappa = n * y * y - (alpha + r - 1) / (lam0 * lam0)
    rho = 1 - kappa * lam0 * lam0
    tau = -kappa * lam0
    return (alpha * math.log(beta) - gammaln(alpha) + a * math.log(f) + r * math.log(1 - f)
            + (r + alpha - rho) * math.log(lam0) + (tau - beta) * lam0 - n * math.log(f + (1 - f) * lam0)
            + gammaln(rho) - rho * math.log(tau))


def segment(mu, var, pi, f, counts):
    alpha, beta = mu * mu / var, mu / var
    total = 0.0
    for a, r in counts:
        lo = math.log(pi) + gammaln(a + 1) + gammaln(r + 1) - gammaln(a + r + 2)
        l1 = math.log((1 - pi) / 2) + bias(a, r, alpha, beta, f)
        l2 = math.log((1 - pi) / 2) + bias(a, r, alpha, beta, 1 - f)
        m = max(l1, lo, l2)
        total += m + math.log((math.exp(lo - m) + math.exp(l1 - m)) + math.exp(l2 - m))
    return total


def initial(counts):
    if not counts:
        return 0.5
    m = n = 0.0
    for a, r in counts:
        p = betainc(a + 1, r + 1, 0.5)
        m += (1 - p) * r + p * a
        n += a + r
    return (m + 1) / (n + 2)


def exact_bias(a, r, alpha, beta, f):
    """log of the integral over lambda, by quadrature around the mode."""
    def log_integrand(lam):
        return (a * math.log(f) + r * math.log((1 - f) * lam) - (a + r) * math.log(f + (1 - f) * lam)
                + alpha * math.log(beta) - gammaln(alpha) + (alpha - 1) * math.log(lam) - beta * lam)
    grid = np.linspace(1e-6, 20, 4001)
    with np.errstate(divide='ignore'):
        peak = np.max(a * math.log(f) + r * np.log((1 - f) * grid) - (a + r) * np.log(f + (1 - f) * grid)
                      + alpha * math.log(beta) - gammaln(alpha) + (alpha - 1) * np.log(grid) - beta * grid)
    value, _ = quad(lambda lam: math.exp(log_integrand(lam) - peak), 0, np.inf, limit=400,
                    epsabs=0, epsrel=1e-11)
    return peak + math.log(value)


def pairs(values):
    return [(int(values[i]), int(values[i + 1])) for i in range(0, len(values), 2)]


if sys.argv[1] == '--quad':
    diffs = []
    for mu, var in ((1.0, 0.1), (1.1, 0.05), (0.9, 0.2)):
        alpha, beta = mu * mu / var, mu / var
        for n in (5, 20, 50, 100, 200):
            for a in sorted(set((0, 1, n // 4, n // 2, n - 1, n))):
                for f in (0.1, 0.3, 0.5):
                    d = abs(math.expm1(bias(a, n - a, alpha, beta, f) - exact_bias(a, n - a, alpha, beta, f)))
                    diffs.append((d, a, n - a, f, mu, var))
    worst = max(diffs)
    by_depth = ', '.join('%d: %.3g' % (n, max(d[0] for d in diffs if d[1] + d[2] == n)) for n in (5, 20, 50, 100, 200))
    with open(sys.argv[2], 'w') as out:
        out.write('maxrel %.6g (alt %d, ref %d, f %g, mean bias %g, variance %g); median %.3g; %d of %d cases '
                  'below 1e-3; largest by depth %s\n'
                  % (worst + (float(np.median([d[0] for d in diffs])), sum(1 for d in diffs if d[0] < 1e-3),
                              len(diffs), by_depth)))
    sys.exit(0)

with open(sys.argv[1]) as inp, open(sys.argv[2], 'w') as out:
    for line in inp:
        w = line.split()
        v = [float(x) for x in w[1:]]
        if w[0] == 'site':
            res = site(int(v[0]), int(v[1]), v[2], v[3])
        elif w[0] == 'bias':
            res = bias(int(v[0]), int(v[1]), v[2], v[3], v[4])
        elif w[0] == 'seg':
            res = segment(v[0], v[1], v[2], v[3], pairs(v[4:]))
        elif w[0] == 'init':
            res = initial(pairs(v))
        else:
            raise SystemExit('unknown line ' + w[0])
        out.write('%.17g\n' % res)
