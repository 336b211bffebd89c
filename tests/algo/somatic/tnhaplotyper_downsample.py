#!/usr/bin/python3
"""Contamination downsampling of one sample at one site, written apart from
the C++ code, with the selection state kept in explicit signed 32-bit
arithmetic.

Usage: tnhaplotyper_downsample.py MODE FRACTION ORDER BEST
  MODE      1 pseudo-random selection, 0 first reads first
  FRACTION  share of the informative reads to remove
  ORDER     allele indices in list order, comma-separated (reference first)
  BEST      per read its allele, -1 when it is not informative, comma-separated

Prints the removed read indices on one line and, on a second, how many
selection states were negative after the wrapping arithmetic.
"""

import sys


def wrap32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= (1 << 31) else x


def trunc_mod(a, b):
    # The remainder of a division that truncates toward zero.
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def score(counts, total):
    v = sorted(counts)
    return min(total - v[-1], total - 2 * v[-2])


def main():
    mode = int(sys.argv[1])
    fraction = float(sys.argv[2])
    order = [int(x) for x in sys.argv[3].split(",")]
    best = [int(x) for x in sys.argv[4].split(",")] if sys.argv[4] else []
    n_allele = len(order)
    counts = [0] * n_allele
    for b in best:
        if b >= 0:
            counts[b] += 1
    total = sum(counts)
    n = int(total * fraction)
    target = list(counts)
    if n > 0:
        best_score = score(counts, total)
        h = n >> 1
        for x in order:
            for y in order:
                new = list(counts)
                if x == y:
                    new[x] = max(0, counts[x] - n)
                else:
                    new[x] = max(0, counts[x] - h)
                    new[y] = max(0, counts[y] - h)
                new_total = total - sum(counts[a] - new[a] for a in range(n_allele))
                s = score(new, new_total)
                if s < best_score:
                    target, best_score = new, s
    to_remove = [counts[a] - target[a] for a in range(n_allele)]
    removed = []
    negative = 0
    if mode != 0:
        seed = [wrap32(counts[a] * 32719 + to_remove[a]) for a in range(n_allele)]
        remaining = list(counts)
        for r, b in enumerate(best):
            if b < 0:
                continue
            if to_remove[b] <= 0:
                remaining[b] -= 1
                continue
            step = wrap32(wrap32(seed[b] * 32719) + 32722)
            seed[b] = trunc_mod(trunc_mod(step, 32749), remaining[b])
            if seed[b] < 0:
                negative += 1
            if seed[b] < to_remove[b]:
                removed.append(r)
                to_remove[b] -= 1
            remaining[b] -= 1
    else:
        taken = [0] * n_allele
        for r, b in enumerate(best):
            if b < 0 or taken[b] >= to_remove[b]:
                continue
            taken[b] += 1
            removed.append(r)
    print(" ".join(str(r) for r in removed))
    print(negative)


if __name__ == "__main__":
    main()
