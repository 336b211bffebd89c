#!/usr/bin/env python3
"""Synthetic breakpoint lists for the breakend connection search.

    sv-connect-data.py N SEED OUT.tsv [--contigs C] [--joins FRACTION]

Writes N breakpoints over C contigs (default 8; names c0, c1, ... with one
holding a '_'), one a line in position order per contig:

    contig  position  side  support  alt  ref  join

A planted join is one novel sequence X|Y seen from both of its ends, each end
on either strand of its contig: the X end anchors X's last bases and clips
Y's first ones, the Y end the other way round (side and texts follow the
strand), its junction at most 8 bases off the X end's in about a third
of the joins. About FRACTION of the breakpoints (default 0.1) belong to joins;
some joins get a second copy of one end (two searchers for one partner),
some ends lie too near each other on one contig, some have too little
support to be indexed. The rest are random breakpoints: random texts, some
too short to be searched. `join` is the join's number, '.' for the others.
The same N and SEED give the same file.
"""

import argparse
import random

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def rc(s):
    return s.translate(COMPLEMENT)[::-1]


def bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("n", type=int)
    ap.add_argument("seed", type=int)
    ap.add_argument("out")
    ap.add_argument("--contigs", type=int, default=8)
    ap.add_argument("--joins", type=float, default=0.1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    names = ["c%d" % i for i in range(a.contigs)]
    if a.contigs > 1:
        names[1] = "c1_alt"
    length = max(100000, a.n * 400 // a.contigs)
    points = []  # contig, position, side, support, alt, ref, join

    def end_of(contig, pos, forward, anchored, clipped, x_side):
        """One end of a join: anchored/clipped texts as read along X|Y."""
        if x_side:
            # Anchored X end, clipped Y start: forward strand clips to the right.
            side = "R" if forward else "L"
        else:
            side = "L" if forward else "R"
        alt, ref = (clipped, anchored) if forward else (rc(clipped), rc(anchored))
        return [contig, pos, side, rng.randint(4, 30), alt, ref]

    join = 0
    while len(points) < a.n * a.joins and len(points) + 2 <= a.n:
        x = bases(rng, 120)
        y = bases(rng, 120)
        ca, cb = rng.choice(names), rng.choice(names)
        pa = rng.randint(1, length)
        if ca == cb and rng.random() < 0.2:
            pb = min(length, pa + rng.randint(1, 150))  # too near: no partner
        else:
            pb = rng.randint(1, length)
        fa, fb = rng.random() < 0.5, rng.random() < 0.5
        alt_a, ref_a = rng.randint(20, 40), rng.randint(40, 90)
        alt_b, ref_b = rng.randint(20, 40), rng.randint(40, 90)
        # The Y end's junction sometimes lies a few bases off the X end's
        # (a repeated base at the join moves one of them).
        z, jx = x + y, len(x)
        jy = jx + (rng.randint(-8, 8) if rng.random() < 0.3 else 0)
        ends = [end_of(ca, pa, fa, z[jx - ref_a:jx], z[jx:jx + alt_a], True),
                end_of(cb, pb, fb, z[jy:jy + ref_b], z[jy - alt_b:jy], False)]
        if rng.random() < 0.15:
            ends[rng.randint(0, 1)][3] = rng.randint(1, 3)  # not indexed at the default threshold
        if rng.random() < 0.2 and len(points) + 3 <= a.n:
            twin = list(ends[0])
            twin[3] = rng.randint(4, 30)
            # A second copy nearby with a shorter anchored text.
            twin[1] = min(length, twin[1] + rng.randint(1, 5))
            cut = rng.randint(0, 10)
            if twin[2] == "R":
                twin[5] = twin[5][cut:]
            else:
                twin[5] = twin[5][: len(twin[5]) - cut]
            ends.append(twin)
        for e in ends:
            points.append(e + [str(join)])
        join += 1
    while len(points) < a.n:
        short = rng.random() < 0.1
        alt = bases(rng, rng.randint(5, 15) if short else rng.randint(15, 50))
        ref = bases(rng, rng.randint(10, 30) if short else rng.randint(30, 90))
        points.append([rng.choice(names), rng.randint(1, length), rng.choice("LR"), rng.randint(1, 30), alt, ref,
                       "."])
    order = {n: i for i, n in enumerate(names)}
    points.sort(key=lambda p: (order[p[0]], p[1]))
    with open(a.out, "w") as f:
        f.write("#contig\tposition\tside\tsupport\talt\tref\tjoin\n")
        for p in points:
            f.write("\t".join(str(v) for v in p) + "\n")


if __name__ == "__main__":
    main()
