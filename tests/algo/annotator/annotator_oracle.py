#!/usr/bin/env python3
"""Independent checks of the annotators' statistics, run by the annotator tests.

usage: annotator_oracle.py MODE FILE

The test writes what the C++ code computed into FILE, one case per line; this
script recomputes each case exactly (rational arithmetic, brute force) and
prints every case that disagrees. Exit status 0 when all agree.

Modes and line formats:
  fisher   c00 c01 c10 c11 two_sided one_sided
           p-values of Fisher's exact test on a table of total at most 400,
           compared to 1e-9 relative.
  hwe      homRef het homAlt p
           the one-sided mid-p value of the Hardy-Weinberg exact test for an
           excess of heterozygotes, to 1e-9 relative.
  ties     v1,v2,...;w1,w2,...;a:b,c:d,...
           the tie table of two value lists: per distinct value ascending,
           (count in the first list, count in the second).
  unit     sequence length
           the smallest repeat unit of the sequence, by trying every period.
"""

import sys
from fractions import Fraction
from math import comb, factorial

failures = []


def fail(msg):
    failures.append(msg)


def close(got, want, rel=1e-9):
    want = float(want)
    return abs(got - want) <= rel * max(abs(want), 1e-300)


def table_probability(a, b, c, d):
    """Hypergeometric probability of [[a, b], [c, d]] given its margins."""
    n = a + b + c + d
    return Fraction(comb(a + b, a) * comb(c + d, c), comb(n, a + c))


def fisher(a, b, c, d):
    """(two-sided, one-sided) p-values: tables along the diagonal at most as
    probable as the observed one (ties within 1e-10 relative count); the one-
    sided value takes the walk that never meets a more probable table."""
    p0 = table_probability(a, b, c, d)
    bound = p0 * (1 + Fraction(1, 10**10))
    sums, tails = [], []
    for step in (-1, 1):
        total, tail = Fraction(0), True
        x, y, z, w = a, b, c, d
        while True:
            x, w, y, z = x + step, w + step, y - step, z - step
            if min(x, y, z, w) < 0:
                break
            p = table_probability(x, y, z, w)
            if p <= bound:
                total += p
            else:
                tail = False
        sums.append(total)
        tails.append(tail)
    two = min(Fraction(1), p0 + sums[0] + sums[1])
    if not tails[0]:
        one = p0 + sums[1]
    elif not tails[1]:
        one = p0 + sums[0]
    else:
        one = p0 + min(sums)
    return two, min(Fraction(1), one)


def check_fisher(line):
    a, b, c, d, two, one = line.split()
    a, b, c, d = int(a), int(b), int(c), int(d)
    want_two, want_one = fisher(a, b, c, d)
    if not close(float(two), want_two) or not close(float(one), want_one):
        fail(f"fisher {a} {b} {c} {d}: got {two} {one}, want {float(want_two)!r} {float(want_one)!r}")


def hwe_probabilities(rare, common, n):
    """P(h heterozygotes) for every h, given the allele counts: exact."""
    out = {}
    for h in range(rare % 2, rare + 1, 2):
        rare_hom, common_hom = (rare - h) // 2, (common - h) // 2
        out[h] = Fraction(factorial(n) * factorial(rare) * factorial(common) * 2**h,
                          factorial(rare_hom) * factorial(h) * factorial(common_hom) * factorial(2 * n))
    return out


def check_hwe(line):
    hom_ref, het, hom_alt, got = line.split()
    hom_ref, het, hom_alt = int(hom_ref), int(het), int(hom_alt)
    rare_hom, common_hom = min(hom_ref, hom_alt), max(hom_ref, hom_alt)
    rare, common, n = 2 * rare_hom + het, 2 * common_hom + het, rare_hom + het + common_hom
    if rare < 2:
        want = Fraction(1, 2)
    else:
        p = hwe_probabilities(rare, common, n)
        want = (p[het] / 2 + sum(v for h, v in p.items() if h > het)) / sum(p.values())
    if not close(float(got), want):
        fail(f"hwe {hom_ref} {het} {hom_alt}: got {got}, want {float(want)!r}")


def check_ties(line):
    first, second, table = line.strip().split(";")
    a = [int(x) for x in first.split(",") if x]
    b = [int(x) for x in second.split(",") if x]
    want = [(a.count(v), b.count(v)) for v in sorted(set(a) | set(b))]
    got = [tuple(int(x) for x in pair.split(":")) for pair in table.split(",") if pair]
    if got != want:
        fail(f"ties {first};{second}: got {got}, want {want}")


def check_unit(line):
    seq, got = line.split()
    n = len(seq)
    want = n
    for d in range(1, n + 1):
        if n % d == 0 and seq == seq[:d] * (n // d):
            want = d
            break
    if int(got) != want:
        fail(f"unit {seq}: got {got}, want {want}")


CHECKS = {"fisher": check_fisher, "hwe": check_hwe, "ties": check_ties, "unit": check_unit}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    check = CHECKS[sys.argv[1]]
    with open(sys.argv[2]) as f:
        for line in f:
            if line.strip():
                check(line)
    for msg in failures:
        print(msg)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
