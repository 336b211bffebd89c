#!/usr/bin/env python3
"""Independent checks of the numeric helpers, run by NumericUtilsTest.

usage: numeric_oracle.py MODE FILE

The test writes what the C++ code computed into FILE, one case per line; this
script recomputes each case from first principles (brute force, exact sums,
the standard library's erf/erfc and normal quantile) and prints every case
that disagrees. Exit status 0 when all agree.

Modes and line formats:
  approx   kind a b result      kind is d (double) or f (float)
  exact    nA nB z d1,e1;d2,e2;...       tie groups: count in sample 1, in sample 2
  normal   dir nA nB z d1,e1;...
  erfc     x y
"""

import itertools
import math
import statistics
import sys

failures = []


def fail(msg):
    failures.append(msg)


def parse_groups(text):
    return [tuple(int(v) for v in g.split(",")) for g in text.split(";") if g]


def check_approx(fields):
    kind, a, b, r = fields[0], float(fields[1]), float(fields[2]), float(fields[3])
    hi, lo = max(a, b), min(a, b)
    exact = hi if lo == -math.inf else hi + math.log10(1.0 + 10.0 ** (lo - hi))
    # Rounding the difference to the table's 0.0001 step moves the correction
    # by at most half a step times its largest slope (1/2): 2.5e-5.
    tol = 2.5e-5 + 1e-12
    if kind == "f":
        tol += 4 * abs(hi) * 2.0 ** -24 + 2.0 ** -24
    if abs(r - exact) > tol:
        fail("approx %s(%r, %r) = %r, exact %r" % (kind, a, b, r, exact))


def doubled_midranks(groups):
    ranks, sample1 = [], []
    before = 0
    for d1, d2 in groups:
        t = d1 + d2
        r = 2 * before + t + 1
        ranks += [r] * t
        sample1 += [True] * d1 + [False] * d2
        before += t
    return ranks, sample1


def check_exact(fields):
    na, nb, z = int(fields[0]), int(fields[1]), float(fields[2])
    groups = parse_groups(fields[3])
    ranks, sample1 = doubled_midranks(groups)
    n = len(ranks)
    assert n == na + nb
    observed = sum(r for r, s in zip(ranks, sample1) if s)
    below = equal = total = 0
    for chosen in itertools.combinations(range(n), na):
        s = sum(ranks[i] for i in chosen)
        total += 1
        if s < observed:
            below += 1
        elif s == observed:
            equal += 1
    assert total == math.comb(n, na)
    p = (below + equal / 2.0) / total
    expect = statistics.NormalDist().inv_cdf(p)
    if abs(z - expect) > 1e-12 + 1e-12 * abs(expect):
        fail("exact nA=%d nB=%d %s: z=%r expected %r" % (na, nb, fields[3], z, expect))


def check_normal(fields):
    direction, na, nb, z = int(fields[0]), int(fields[1]), int(fields[2]), float(fields[3])
    groups = parse_groups(fields[4])
    # Rebuild the raw samples (group index = value), rank them by sorting.
    values = []
    for v, (d1, d2) in enumerate(groups):
        values += [(v, 1)] * d1 + [(v, 2)] * d2
    values.sort()
    n = len(values)
    rank_of = {}
    i = 0
    while i < n:
        j = i
        while j < n and values[j][0] == values[i][0]:
            j += 1
        rank_of[values[i][0]] = (i + 1 + j) / 2.0
        i = j
    r1 = sum(rank_of[v] for v, s in values if s == 1)
    u = r1 - na * (na + 1) / 2.0
    tie_sum = sum((d1 + d2) ** 3 - (d1 + d2) for d1, d2 in groups)
    var = na * nb / 12.0 * ((n + 1) - tie_sum / (n * (n - 1.0)))
    mean = na * nb / 2.0
    if tie_sum == n ** 3 - n:
        expect = 0.0
    else:
        if direction != 0:
            c = 1 if direction > 0 else -1
        else:
            c = (u > mean) - (u < mean)
        expect = (u - mean - c / 2.0) / math.sqrt(var)
    if abs(z - expect) > 1e-12 + 1e-12 * abs(expect):
        fail("normal dir=%d nA=%d nB=%d: z=%r expected %r" % (direction, na, nb, z, expect))


def check_erfc(fields):
    x, y = float(fields[0]), float(fields[1])
    delta = 4e-15
    lo, hi = y - delta * abs(y), y + delta * abs(y)
    a = 1.0 - x
    if abs(a) <= 0.5:
        # erf is increasing and keeps full relative precision near 0.
        ok = math.erf(lo) <= a <= math.erf(hi)
    else:
        # erfc is decreasing.
        ok = math.erfc(hi) <= x <= math.erfc(lo)
    if not ok:
        fail("inverseErfc(%r) = %r: erfc(y) = %r" % (x, y, math.erfc(y)))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    check = {"approx": check_approx, "exact": check_exact, "normal": check_normal, "erfc": check_erfc}[mode]
    count = 0
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields:
                check(fields)
                count += 1
    for msg in failures[:20]:
        print(msg)
    print("%s: %d cases, %d disagree" % (mode, count, len(failures)))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
