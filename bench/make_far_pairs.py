#!/usr/bin/env python3
"""Writes a reference and an unsorted SAM of read pairs whose mates lie far
apart, the inputs of duplicate marking's scaling benchmark
(bench/dedup_far_pairs.sh).

  make_far_pairs.py contigs S OUT      two contigs of S bases; pairs with one
                                       end on each (flags 97/145), every pair
                                       present twice, 580 reads a megabase
  make_far_pairs.py distance D OUT     one contig of 2 Mb; 50,000 pairs
                                       (99/147), the second end 700 to D bases
                                       after the first, 30% of the pairs on an
                                       earlier pair's positions
  make_far_pairs.py chimeric N OUT     contigs of 2, 1.5 and 1.5 Mb; N pairs
                                       with one end on the first contig and
                                       the other on the second, none copied

OUT.fa (with OUT.fa.fai) and OUT.sam are written; the sequence is random
(fixed seed), reads are 100 bases and match the reference.
"""

import random
import sys

READ = 100


def write_reference(path, contigs, rng):
    seqs = {}
    with open(path, "w") as fa, open(path + ".fai", "w") as fai:
        for name, length in contigs:
            seq = "".join(rng.choice("ACGT") for _ in range(length)) if length <= 200000 else None
            if seq is None:
                # Faster for long contigs: random 4 KiB pieces joined.
                pieces = ["".join(rng.choice("ACGT") for _ in range(4096)) for _ in range(64)]
                seq = "".join(rng.choice(pieces) for _ in range(length // 4096 + 1))[:length]
            seqs[name] = seq
            offset = fa.tell() + len(name) + 2
            fa.write(">%s\n" % name)
            for i in range(0, length, 60):
                fa.write(seq[i:i + 60] + "\n")
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, offset))
    return seqs


def quality_strings(rng):
    return ["".join(chr(33 + rng.choice((20, 25, 30, 35, 37))) for _ in range(READ)) for _ in range(256)]


def main():
    mode, value, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(4712)
    if mode == "contigs":
        contigs = [("c1", value), ("c2", value)]
    elif mode == "distance":
        contigs = [("c1", 2000000)]
    elif mode == "chimeric":
        contigs = [("c1", 2000000), ("c2", 1500000), ("c3", 1500000)]
    else:
        sys.exit("unknown mode " + mode)
    seqs = write_reference(out + ".fa", contigs, rng)
    quals = quality_strings(rng)
    with open(out + ".sam", "w") as sam:
        sam.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, length in contigs:
            sam.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        sam.write("@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n")

        def pair(name, c1, p1, flag1, c2, p2, flag2):
            # p1, p2 0-based; the template length only within a contig.
            tlen = 0
            if c1 == c2:
                tlen = p2 + READ - p1 if p2 >= p1 else -(p1 + READ - p2)
            for c, p, f, mc, mp, t in ((c1, p1, flag1, c2, p2, tlen), (c2, p2, flag2, c1, p1, -tlen)):
                rnext = "=" if mc == c else mc
                sam.write("%s\t%d\t%s\t%d\t60\t%dM\t%s\t%d\t%d\t%s\t%s\tMC:Z:%dM\tRG:Z:rg1\n" % (
                    name, f, c, p + 1, READ, rnext, mp + 1, t, seqs[c][p:p + READ], rng.choice(quals), READ))

        if mode == "contigs":
            pairs = 580 * value // 1000000 // 4
            for i in range(pairs):
                p1 = rng.randrange(0, value - READ)
                p2 = rng.randrange(0, value - READ)
                for copy in range(2):
                    pair("far%d_%d" % (i, copy), "c1", p1, 97, "c2", p2, 145)
        elif mode == "distance":
            placed = []
            for i in range(50000):
                if placed and rng.random() < 0.3:
                    p1, p2 = rng.choice(placed)
                else:
                    p1 = rng.randrange(0, 2000000 - value - READ)
                    p2 = p1 + rng.randint(700, value)
                    placed.append((p1, p2))
                pair("d%d" % i, "c1", p1, 99, "c1", p2, 147)
        else:
            for i in range(value):
                p1 = rng.randrange(0, 2000000 - READ)
                p2 = rng.randrange(0, 1500000 - READ)
                pair("x%d" % i, "c1", p1, 97, "c2", p2, 145)


if __name__ == "__main__":
    main()
