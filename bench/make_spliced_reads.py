#!/usr/bin/env python3
"""Writes a reference and a sorted SAM of single reads among which spliced
reads span far, the inputs of bench/input_places.sh's spliced CRAM cases.

  make_spliced_reads.py ref LENGTH OUT
  make_spliced_reads.py reads LENGTH READS OUT

Two contigs g1, g2 of LENGTH bases each (random, fixed seed), READS reads
of 100 bases spread evenly at random over them and, every 1 kb of each
contig, one read 50M1000000N50M whose end lies 1 Mb past its start (where
the contig holds it). The first writes OUT.fa (with OUT.fa.fai); the second
the SAM, sorted by position, to standard output, for a writer that reads
the reference the first wrote. Every read matches the reference.
"""

import random
import sys

READ = 100
SPLICE = 1000000
EVERY = 1000


def write_reference(out, contigs):
    with open(out + ".fa", "w") as fa, open(out + ".fa.fai", "w") as fai:
        for name, seq in contigs:
            offset = fa.tell() + len(name) + 2
            fa.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, len(seq), offset))


def main():
    mode, length, out = sys.argv[1], int(sys.argv[2]), sys.argv[-1]
    rng = random.Random(215)
    # Random 4 KiB pieces joined: fast for long contigs.
    pieces = ["".join(rng.choice("ACGT") for _ in range(4096)) for _ in range(64)]
    contigs = [("g%d" % (i + 1), "".join(rng.choice(pieces) for _ in range(length // 4096 + 1))[:length])
               for i in range(2)]
    if mode == "ref":
        write_reference(out, contigs)
        return
    reads = int(sys.argv[3])
    quals = ["".join(chr(33 + rng.choice((12, 20, 25, 30, 35, 37))) for _ in range(READ)) for _ in range(256)]
    w = sys.stdout.write
    w("@HD\tVN:1.6\tSO:coordinate\n")
    for name, seq in contigs:
        w("@SQ\tSN:%s\tLN:%d\n" % (name, len(seq)))
    w("@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n")
    for name, seq in contigs:
        starts = sorted(rng.randrange(0, length - READ) for _ in range(reads // len(contigs)))
        spliced = range(EVERY // 2, length - SPLICE - READ, EVERY)
        # (start, spliced) in position order.
        placed = sorted([(p, False) for p in starts] + [(p, True) for p in spliced])
        lines = []
        for n, (p, long) in enumerate(placed):
            if long:
                bases, cigar = seq[p:p + 50] + seq[p + 50 + SPLICE:p + SPLICE + READ], "50M%dN50M" % SPLICE
            else:
                bases, cigar = seq[p:p + READ], "%dM" % READ
            lines.append("%s.%d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (
                name, n, name, p + 1, cigar, bases, quals[n & 255]))
            if len(lines) == 10000:
                w("".join(lines))
                lines = []
        w("".join(lines))


if __name__ == "__main__":
    main()
