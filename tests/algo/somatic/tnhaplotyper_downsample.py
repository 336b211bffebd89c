#!/usr/bin/python3
"""Contamination downsampling of one sample at one site, written apart from
the C++ code: which informative reads to remove, with the pseudo-random
selection state in numpy int32 arithmetic (wrapping products, remainders
with numpy.fmod, which truncates like C++; Python's % does not). The
downsampling oracles of the tumour-normal callers' tests import select().

Usage: tnhaplotyper_downsample.py MODE FRACTION ORDER BEST
  MODE      1 pseudo-random selection, 0 first reads first
  FRACTION  share of the informative reads to remove
  ORDER     allele indices in list order, comma-separated (reference first)
  BEST      per read its allele, -1 when it is not informative, comma-separated

Prints the removed read indices on one line and, on a second, how many
selection states were negative after the wrapping arithmetic.
"""

import sys

import numpy as np


def i32(x):
    return np.array(x, dtype=np.int64).astype(np.int32)


def draw(seed, remaining):
    """One pseudo-random draw: ((seed + 1) x 32719 + 3) mod 32749, then mod
    remaining, in wrapping int32 with truncating remainders."""
    with np.errstate(over="ignore"):
        x = (i32(seed) + np.int32(1)) * np.int32(32719) + np.int32(3)
    x = np.fmod(x, np.int32(32749))
    return int(np.fmod(x, np.int32(remaining)))


def best_two(row):
    """The best and second-best columns of a likelihood row, ties within 1e-6
    keeping the lower index (-1 for none)."""
    best = second = -1
    for i, v in enumerate(row):
        if best < 0 or v > row[best] + 1e-6:
            second, best = best, i
        elif second < 0 or v > row[second] + 1e-6:
            second = i
    return best, second


def informative(row):
    """The allele a read is informative for (its best leads the second by more
    than 0.2), or -1."""
    b, s = best_two(row)
    return b if s >= 0 and row[b] - row[s] > 0.2 else -1


def score(counts, total):
    """How far the counts are from one or two dominant alleles."""
    c = sorted(counts)
    c1 = c[-1] if len(c) >= 1 else 0
    c2 = c[-2] if len(c) >= 2 else 0
    return min(total - c1, total - 2 * c2)


def select(mode, fraction, order, best):
    """The reads to remove (indices into best, per read its allele or -1) and
    the number of negative selection states."""
    n = len(order)
    counts = [0] * n
    for b in best:
        if b >= 0:
            counts[b] += 1
    valid = sum(counts)
    remove = int(valid * fraction)
    target = list(counts)
    if remove > 0:
        top = score(counts, valid)
        half = remove // 2
        for g in order:
            for j in order:
                c = list(counts)
                if g == j:
                    c[g] = max(0, c[g] - remove)
                else:
                    c[g] = max(0, c[g] - half)
                    c[j] = max(0, c[j] - half)
                sc = score(c, valid - sum(counts) + sum(c))
                if sc < top:
                    top, target = sc, c
    removal = [counts[a] - target[a] for a in range(n)]
    removed = []
    negative = 0
    if mode:
        remaining = list(counts)
        with np.errstate(over="ignore"):
            seed = [int(i32(counts[a]) * np.int32(32719) + i32(removal[a])) for a in range(n)]
        for r, a in enumerate(best):
            if a < 0:
                continue
            if removal[a] <= 0:
                remaining[a] -= 1
                continue
            x = draw(seed[a], remaining[a])
            seed[a] = x
            remaining[a] -= 1
            if x < 0:
                negative += 1
            if x < removal[a]:
                removal[a] -= 1
                removed.append(r)
    else:
        taken = [0] * n
        for r, a in enumerate(best):
            if a < 0 or taken[a] >= removal[a]:
                continue
            taken[a] += 1
            removed.append(r)
    return removed, negative


def self_check():
    # 7 reference and 3 alternate reads, two alternates to remove: the draws
    # of the alternate allele are -2, then 0.
    x1 = draw(3 * 32719 + 2, 3)
    x2 = draw(x1, 2)
    assert (x1, x2) == (-2, 0), (x1, x2)
    assert int(np.fmod(np.int32(-7), np.int32(3))) == -1  # truncating, unlike Python's %
    assert select(1, 0.2, [0, 1], [0] * 7 + [1] * 3) == ([7, 8], 1)


def main():
    self_check()
    mode = int(sys.argv[1])
    fraction = float(sys.argv[2])
    order = [int(x) for x in sys.argv[3].split(",")]
    best = [int(x) for x in sys.argv[4].split(",")] if sys.argv[4] else []
    removed, negative = select(mode, fraction, order, best)
    print(" ".join(str(r) for r in removed))
    print(negative)


if __name__ == "__main__":
    main()
