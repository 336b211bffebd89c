# cbs_oracle.py: numpy/scipy transcriptions of the segmentation's numeric
# pieces, to check the C++ against.
#   boundary NPERM ALPHA ETA OUT   the stopping-boundary table, int32
#   smooth IN OUT                  IN: lines "run value"; OUT (float64): the
#                                  trimmed SD (trim 0.025) of the input, the
#                                  smoothed values, their trimmed SD
#   tail IN OUT                    IN: lines "b n delta"; OUT: float64 tail
#                                  probabilities (100 grid points, tol 1e-6)
import sys
import numpy as np
from scipy.special import erfc, erfcinv, gammaln


def ln_binom(n, k):
    if k < 0 or n < k:
        return -np.inf
    return gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1)


def ln_count(v):
    return np.log(v) if v > 0 else -np.inf


def cdf_table(m, r):
    # cdf[x][c] = P(X <= x), X ~ hypergeometric(r marked of m, c draws).
    c = np.arange(m + 1, dtype=float)
    rows = []
    acc = np.zeros(m + 1)
    base = gammaln(m + 1) - gammaln(c + 1) - gammaln(m - c + 1)
    for x in range(r):
        with np.errstate(invalid="ignore"):
            lp = (gammaln(r + 1) - gammaln(x + 1) - gammaln(r - x + 1)
                  + gammaln(m - r + 1) - gammaln(c - x + 1) - gammaln(m - r - (c - x) + 1) - base)
        ok = (c - x >= 0) & (m - r - (c - x) >= 0)
        acc = acc + np.where(ok, np.exp(np.where(ok, lp, 0.0)), 0.0)
        rows.append(acc.copy())
    return rows


def boundary_row(m, r, e, cdf):
    b = []
    for x in range(r):
        lo = 1 if x == 0 else b[x - 1] + 1
        hi = m
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if x < r + mid - m:
                p = 0.0
            elif x >= min(r, mid):
                p = 1.0
            else:
                p = cdf[x][mid]
            if p > e:
                lo = mid
            else:
                hi = mid
        b.append(hi)
    ln_all = ln_binom(m, r)
    p = 0.0
    for i in range(r):
        lr = ln_binom(m - b[i], r - i) - ln_all
        if i == 0:
            p += np.exp(lr)
        elif i == 1:
            p += np.exp(ln_count(b[0]) + lr)
        elif i == 2:
            p += np.exp(ln_binom(b[0], 2) + lr) + np.exp(ln_count(b[0]) + ln_count(b[1] - b[0]) + lr)
        else:
            b3, b2, b1 = b[i - 3], b[i - 2], b[i - 1]
            p += (np.exp(ln_binom(b3, i) + lr) + np.exp(ln_binom(b3, i - 1) + ln_count(b1 - b3) + lr)
                  + np.exp(ln_binom(b3, i - 2) + ln_count(b2 - b3) + ln_count(b1 - b2) + lr)
                  + np.exp(ln_binom(b3, i - 2) + ln_binom(b2 - b3, 2) + lr))
    return p, b


def boundary(m, alpha, eta):
    rows = int(np.floor(m * alpha)) + 1
    table = [m - int(np.floor(m * eta))]
    eps = eta
    for r in range(2, rows + 1):
        cdf = cdf_table(m, r)
        hi, lo = 1.1 * eps, 0.25 * eps
        p_hi, _ = boundary_row(m, r, hi, cdf)
        p_lo, row = boundary_row(m, r, lo, cdf)
        nxt = lo
        while (hi - lo) / lo > 0.01 and p_hi != p_lo:
            nxt = lo + (eta - p_lo) * (hi - lo) / (p_hi - p_lo)
            p, row = boundary_row(m, r, nxt, cdf)
            if p > eta:
                hi, p_hi = nxt, p
            else:
                lo, p_lo = nxt, p
        eps = nxt
        table += row
    return table


def trimmed_sd(x, t):
    q = -np.sqrt(2) * erfcinv(2 * (1 - t))
    m = np.arange(10000)
    h = -q + (2 * m + 1) * q / 10000
    g = 0.0
    for v in np.exp(-h * h / 2) / 2.5066282746310002 * h * h / (1 - 2 * t) * (2 * q / 10000):
        g += v
    n = len(x)
    if n < 2:
        return 0.0
    d = np.sort(np.abs(np.diff(x)))
    keep = int(np.floor((n - 1) * (1 - 2 * t) + 0.5))
    if keep <= 0:
        return 0.0
    return np.sqrt((1 / g) * np.sum(d[:keep] ** 2) / (2.0 * keep))


def smooth(runs, x):
    s = trimmed_sd(x, 0.025)
    e, f, k = 4 * s, 2 * s, 10
    out = x.copy()
    a = 0
    for size in runs:
        b = a + size
        if size > 1:
            for i in range(a, b):
                lo, hi = max(a, i - k), min(b - 1, i + k)
                others = np.concatenate([x[lo:i], x[i + 1:hi + 1]])
                if np.any(np.abs(x[i] - others) <= e):
                    continue
                if np.all(others < x[i]):
                    out[i] = np.median(x[lo:hi + 1]) + f
                elif np.all(others > x[i]):
                    out[i] = np.median(x[lo:hi + 1]) - f
        a = b
    return s, out


def log_nu(x, tol):
    if x <= 0.01:
        return -0.583 * x
    l0 = np.log(2.0) - 2 * np.log(x)
    total, k, batch = 0.0, 0, 2
    while True:
        for _ in range(batch):
            k += 1
            total += erfc(x * np.sqrt(k) / 2 / np.sqrt(2)) / 2 / k
        l1 = np.log(2.0) - 2 * np.log(x) - 2 * total
        if abs(l1 - l0) <= tol * abs(l1):
            return l1
        l0, batch = l1, k


def fw(u):
    return 2 * np.log((1 + 2 * u) / (1 - 2 * u)) + 8 * u / (1 - 4 * u * u)


def tail(b, n, delta):
    dincr = (0.5 - delta) / 100
    t = 0.5 - 0.5 * dincr
    total = 0.0
    for i in range(1, 101):
        t += dincr
        x = (b / np.sqrt(n)) / np.sqrt(t * (1 - t))
        nu = np.exp(log_nu(x, 1e-6))
        total += nu * nu * (fw(i * dincr) - fw((i - 1) * dincr))
    return 0.19947114 * b ** 3 * np.exp(-b * b / 2) * total


cmd = sys.argv[1]
if cmd == "boundary":
    np.asarray(boundary(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])), dtype=np.int32).tofile(sys.argv[5])
elif cmd == "smooth":
    data = np.loadtxt(sys.argv[2], ndmin=2)
    runs = []
    for r in data[:, 0].astype(int):
        if runs and runs[-1][0] == r:
            runs[-1][1] += 1
        else:
            runs.append([r, 1])
    x = data[:, 1].copy()
    s, out = smooth([c for _, c in runs], x)
    np.concatenate([[s], out, [trimmed_sd(out, 0.025)]]).astype(np.float64).tofile(sys.argv[3])
elif cmd == "tail":
    data = np.loadtxt(sys.argv[2], ndmin=2)
    np.asarray([tail(b, int(n), d) for b, n, d in data], dtype=np.float64).tofile(sys.argv[3])
