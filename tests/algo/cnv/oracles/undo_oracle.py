# undo_oracle.py METHOD PARAM IN OUT: the prune (PARAM = c) or SD undo
# (PARAM = threshold) step over one contig. IN: a line of the contig's
# values, then one "start end" line per segment (probe indexes into those
# values). OUT: the segments left, one "start end" line each.
import sys
import numpy as np

method, param = sys.argv[1], float(sys.argv[2])
lines = open(sys.argv[3]).read().split("\n")
x = np.array([float(v) for v in lines[0].split()])
segs = [tuple(int(v) for v in l.split()) for l in lines[1:] if l.strip()]


def prune(segs, c):
    if len(segs) < 2:
        return segs
    total = np.sum(x[segs[0][0]:segs[-1][1]] ** 2)
    sums = [np.sum(x[b:e]) for b, e in segs]
    sizes = [e - b for b, e in segs]
    explained = sum(s * s / n for s, n in zip(sums, sizes))
    rss0 = total - explained
    rec = None
    for j in range(1, len(segs)):
        best = (1 + 2 * c) * rss0
        for k in range(0, len(segs) - j):
            js, jn = sum(sums[k:k + j + 1]), sum(sizes[k:k + j + 1])
            others = explained - sum(s * s / n for s, n in zip(sums[k:k + j + 1], sizes[k:k + j + 1]))
            rss = total - (others + js * js / jn)
            if rss < best:
                best, rec = rss, (k, j)
        if best > (1 + c) * rss0:
            break
    if rec is None:
        return segs
    k, j = rec
    return segs[:k] + [(segs[k][0], segs[k + j][1])] + segs[k + j + 1:]


def sdundo(segs, t):
    segs = list(segs)
    med = [np.median(x[b:e]) for b, e in segs]
    while len(segs) >= 2:
        d = [abs(med[i] - med[i + 1]) for i in range(len(segs) - 1)]
        i = int(np.argmin(d))
        if d[i] >= t:
            break
        segs[i] = (segs[i][0], segs[i + 1][1])
        del segs[i + 1]
        del med[i + 1]
        med[i] = np.median(x[segs[i][0]:segs[i][1]])
    return segs


out = prune(segs, param) if method == "prune" else sdundo(segs, param)
open(sys.argv[4], "w").write("".join(f"{b} {e}\n" for b, e in out))
