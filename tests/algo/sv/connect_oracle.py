#!/usr/bin/env python3
"""Brute-force breakend connection search, checked against a dump.

    connect_oracle.py BREAKPOINTS.tsv DUMP [--min-support S] [--min-match-len M] [--min-distance D]

BREAKPOINTS.tsv as scripts/sv-connect-data.py writes it; DUMP the map that
`svconnect --dump` wrote. The search is done here on plain strings, every
searcher against every later breakpoint with no index:

- a breakpoint's text is alt + ref for side L, the reverse complement of
  ref + alt for side R; it searches (and can be found) when its text holds
  at least M bases, alt and ref at least 10 and alt at least k/2, and its
  support is above S (k: M capped at 20, rounded up to a multiple of 4);
- the searcher's text is reverse-complemented (RC); a later breakpoint Q
  (same contig: more than D bases away) is seeded at the k bases of its
  text that start k/2 before its junction, found in RC at some offset o,
  highest offset first; the seed is extended forward and backward; the
  arms after and before the junction must hold 10 bases each and together
  at least max(M, alt of the searcher, alt of Q); the junction offset
  decides the searcher's junction position;
- the first such Q in order (contigs by name, then file order) is the
  searcher's partner, and the search stops there.

Prints the number of searchers and partners; exits 1 on any difference.
"""

import argparse
import sys

COMPLEMENT = str.maketrans("ACGT", "TGCA")
MIN_ARM = 10


def rc(s):
    return s.translate(COMPLEMENT)[::-1]


class Point:
    def __init__(self, contig, index, pos, side, support, alt, ref):
        self.contig, self.index, self.pos, self.side, self.support = contig, index, pos, side, support
        self.alt, self.ref = alt, ref
        self.text = alt + ref if side == "L" else rc(ref + alt)

    def junction(self):
        return self.pos - (1 if self.side == "R" else 0)


def match(p, q, k, min_match, min_distance, same_contig):
    """(positionA, positionB, offset, left, right) or None."""
    if same_contig and not min_distance < abs(q.pos - p.pos):
        return None
    h = k // 2
    least = max(min_match, len(p.alt), len(q.alt))
    if len(q.text) < least:
        return None
    s = rc(p.text)
    kq = len(q.alt) - h
    seed = q.text[kq:kq + k]
    end = len(s)
    while True:
        o = s.rfind(seed, 0, end)
        if o < 0:
            return None
        end = o + k - 1
        j = h + o - len(p.ref)
        limit = min(len(s), len(q.text) + o - kq)
        r = o + k
        while r < limit and s[r] == q.text[kq + r - o]:
            r += 1
        f = r - (h + o)
        if f < MIN_ARM:
            continue
        e = 0
        while e < min(kq, o) and s[o - 1 - e] == q.text[kq - 1 - e]:
            e += 1
        g = h + e
        if g < MIN_ARM or f + g < least:
            continue
        pos = p.junction()
        if j >= 0:
            pass
        elif p.side == "L":
            pos -= j
        elif pos + j > 0:
            pos += j
        else:
            j2 = j + f - MIN_ARM
            if not (j2 >= 0 or pos + j2 > 0):
                continue
            g += f - MIN_ARM
            f = MIN_ARM
            pos += j2
            j = j2
        return pos, q.junction(), j, g, f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("points")
    ap.add_argument("dump")
    ap.add_argument("--min-support", type=int, default=3)
    ap.add_argument("--min-match-len", type=int, default=40)
    ap.add_argument("--min-distance", type=int, default=150)
    a = ap.parse_args()
    k = (min(a.min_match_len, 20) + 3) // 4 * 4
    table = {}
    for line in open(a.points):
        if line.startswith("#") or not line.strip():
            continue
        c = line.split("\t")
        table.setdefault(c[0], []).append((int(c[1]), c[2], int(c[3]), c[4], c[5]))
    indexed = []
    for contig in sorted(table):
        n = 0
        for pos, side, support, alt, ref in table[contig]:
            if (len(alt) + len(ref) < a.min_match_len or len(alt) < 10 or len(ref) < 10 or len(alt) < k // 2
                    or support <= a.min_support):
                continue
            indexed.append(Point(contig, n, pos, side, support, alt, ref))
            n += 1
    want = []
    for i, p in enumerate(indexed):
        if len(p.text) < a.min_match_len:
            continue
        for q in indexed[i + 1:]:
            m = match(p, q, k, a.min_match_len, a.min_distance, p.contig == q.contig)
            if m:
                want.append("\t".join(str(v) for v in (p.contig, p.index, p.pos, p.side, q.contig, q.index, q.pos,
                                                       q.side) + m))
                break
    got = [l.rstrip("\n") for l in open(a.dump) if l.strip()]
    bad = 0
    for line in sorted(set(want) ^ set(got)):
        print(("missing: " if line in want else "unexpected: ") + line)
        bad += 1
    if len(got) != len(set(got)):
        print("dump repeats a line")
        bad += 1
    print("searchers %d partners %d" % (len(indexed), len(want)))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
