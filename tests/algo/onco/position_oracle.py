#!/usr/bin/python3
"""Oracle of Ondrisk's position steps, written from their rules apart from the
C++ code: the tumour-normal likelihood summary with the exact log-sum-exp,
and contamination downsampling with its pseudo-random draws in numpy int32
arithmetic.

  position_oracle.py tninfo CASES      one summary per case
  position_oracle.py downsample CASES  the dropped reads of each case

CASES, tninfo: per case a line "case READS ALLELES MASK", then per read
"TUMOR MAPQ STATUS L0 L1 ...". Output per case: "besti bestj margin", then
lines "af", "bg", "alt", "tgl", "ngl", "nglf", "near" (per alternate the
tumour reads within 1e-4 of the 0.1 count border), each followed by values.

CASES, downsample: per case "case READS ALLELES TFRAC NFRAC", a line "order"
with the allele columns in list order, then per read "TUMOR STATUS L0 L1 ...".
Output per case and mode (1, then 0): "dropped" and the dropped read indices.
The selection itself is tests/algo/somatic/tnhaplotyper_downsample.py's.
"""

import math
import os
import sys

import numpy as np

# The downsampling selection is the tumour-normal callers' one oracle.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "somatic"))
import tnhaplotyper_downsample  # noqa: E402

H = math.log10(2.0)
LN10 = math.log(10.0)


def s(x, y):
    """log10(10^x + 10^y), exactly."""
    if x == -math.inf and y == -math.inf:
        return -math.inf
    return float(np.logaddexp(x * LN10, y * LN10) / LN10)


def tninfo(reads, n, mask):
    sel = [r for r in reads if (r[2] & mask) == mask]
    normal = [r for r in sel if not r[0]]
    tumor = [r for r in sel if r[0]]
    g = {}
    for a in range(n):
        for b in range(a, n):
            g[(a, b)] = sum(s(r[3][a] - H, r[3][b] - H) for r in normal)
    pairs = sorted(g, key=lambda p: (-g[p], p))
    besti, bestj = pairs[0] if normal else (0, 0)
    # How far the chosen genotype leads the next one (ties: the earlier pair).
    margin = (g[pairs[0]] - g[pairs[1]]) if normal and len(pairs) > 1 else math.inf

    def bg(row):
        if (besti, bestj) == (0, 0):
            return row[0]
        if besti == bestj:
            return row[besti]
        return s(row[besti] - H, row[bestj] - H)

    nalt = n - 1
    bgc, altc, near = [0] * nalt, [0] * nalt, [0] * nalt
    for r in tumor:
        b = bg(r[3])
        for k in range(1, n):
            d = b - r[3][k]
            if math.isnan(d):
                continue
            if abs(abs(d) - 0.1) < 1e-4:
                near[k - 1] += 1
            if abs(d) >= 0.1:
                if b > r[3][k]:
                    bgc[k - 1] += 1
                else:
                    altc[k - 1] += 1
    af = [altc[k] / (bgc[k] + altc[k]) if bgc[k] + altc[k] else 0.0 for k in range(nalt)]
    tgl, ngl, nglf = [0.0] * n, [0.0] * n, [0.0] * n

    def lg(x):
        return math.log10(x) if x > 0 else -math.inf

    for r in sel:
        row = r[3]
        if r[0]:
            b = bg(row)
            tgl[0] += b
            for k in range(1, n):
                f = max(af[k - 1], 0.0)
                tgl[k] += s(lg(f) + row[k], lg(1 - f) + b)
        else:
            if r[1] != 0:
                ngl[0] += row[0]
            nglf[0] += row[0]
            for k in range(1, n):
                m = max(af[k - 1], 0.2)
                if r[1] != 0:
                    ngl[k] += s(row[k], row[0]) - H
                nglf[k] += s(lg(m) + row[k], lg(1 - m) + row[0])
    out = ["%d %d %.17g" % (besti, bestj, margin)]
    for name, vals in (("af", af), ("bg", bgc), ("alt", altc), ("tgl", tgl), ("ngl", ngl), ("nglf", nglf),
                       ("near", near)):
        out.append(name + "".join(" %.17g" % v for v in vals))
    return out


def downsample_side(reads, side, n, order, frac, mode):
    """The reads of one side to drop, by index: the usable reads' best alleles
    (informative when they beat the second best by more than 0.2) through
    the shared selection."""
    usable = [i for i, r in enumerate(reads) if r[0] == side and (r[1] & 7) == 7]
    best = [tnhaplotyper_downsample.informative(reads[i][2]) for i in usable]
    assert len(order) == n, (order, n)
    removed, _ = tnhaplotyper_downsample.select(mode, frac, order, best)
    return [usable[r] for r in removed]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    tnhaplotyper_downsample.self_check()
    lines = open(path).read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        head = lines[i].split()
        i += 1
        if not head:
            continue
        assert head[0] == "case", head
        nreads, n = int(head[1]), int(head[2])
        if mode == "tninfo":
            mask = int(head[3])
            reads = []
            for _ in range(nreads):
                f = lines[i].split()
                i += 1
                reads.append((int(f[0]), int(f[1]), int(f[2]), [float(v) for v in f[3:]]))
            out.extend(tninfo(reads, n, mask))
        else:
            tfrac, nfrac = float(head[3]), float(head[4])
            order = [int(v) for v in lines[i].split()[1:]]
            i += 1
            reads = []
            for _ in range(nreads):
                f = lines[i].split()
                i += 1
                reads.append((int(f[0]), int(f[1]), [float(v) for v in f[2:]]))
            for m in (1, 0):
                dropped = downsample_side(reads, 0, n, order, nfrac, m) if nfrac > 0 else []
                dropped += downsample_side(reads, 1, n, order, tfrac, m) if tfrac > 0 else []
                out.append("dropped" + "".join(" %d" % d for d in sorted(dropped)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
