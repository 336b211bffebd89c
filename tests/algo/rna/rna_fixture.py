#!/usr/bin/env python3
"""Writes an RNA-like alignment file on a FASTA reference: a sorted BAM with
its .bai (samtools sort and samtools index, found on PATH).

Fixed cases on the first contig (read names say what they test):
  sp1_*     spliced pairs, one N operation, with soft clips
  sp2_*     spliced reads with two N operations
  ovR_hH_mK a read whose last H bases reach into the intron [20040, 20540)
            with K mismatches there (ovL_*: its first H bases, before 20540)
  q255_*    mapping quality 255
  unm_*     an unmapped read placed at its mate, and a pair without
            coordinates
With --random N, N more random pairs spread over all contigs, about a third
of the first reads spliced at the junctions of made-up gene models, for
timing runs and runs at scale.

usage: rna_fixture.py REF.fa OUT.bam [--random N] [--seed S]
"""

import argparse
import random
import subprocess
import sys


def read_fasta(path):
    seqs, order, name, parts = {}, [], None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name = line[1:].split()[0]
                order.append(name)
                parts = []
            else:
                parts.append(line)
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs, order


COMPLEMENT = {"A": "C", "C": "G", "G": "T", "T": "A"}


def mutate(base):
    return COMPLEMENT.get(base, "A")


def parse_cigar(cigar):
    ops, n = [], ""
    for c in cigar:
        if c.isdigit():
            n += c
        else:
            ops.append((int(n), c))
            n = ""
    return ops


def bases_for(ref, pos, cigar, rng):
    """Read bases that match the reference along the CIGAR (0-based pos)."""
    out, p = [], pos
    for n, op in parse_cigar(cigar):
        if op in "M=X":
            out.append(ref[p:p + n])
            p += n
        elif op in "DN":
            p += n
        elif op in "IS":
            out.append("".join(rng.choice("ACGT") for _ in range(n)))
    return "".join(out)


def ref_span(cigar):
    return sum(n for n, op in parse_cigar(cigar) if op in "MDN=X")


class Writer:
    def __init__(self, rng):
        self.lines = []
        self.rng = rng

    def quals(self, n):
        return "".join(chr(33 + self.rng.randint(10, 40)) for _ in range(n))

    def record(self, name, flag, contig, pos, mapq, cigar, mcontig, mpos, tlen, seq, qual, tags=()):
        fields = [name, str(flag), contig, str(pos + 1 if pos >= 0 else 0), str(mapq), cigar, mcontig,
                  str(mpos + 1 if mpos >= 0 else 0), str(tlen), seq, qual] + list(tags)
        self.lines.append("\t".join(fields))

    def pair(self, name, contig, ref, pos1, cigar1, pos2, cigar2, mapq=60, seq1=None):
        s1 = seq1 if seq1 is not None else bases_for(ref, pos1, cigar1, self.rng)
        s2 = bases_for(ref, pos2, cigar2, self.rng)
        end2 = pos2 + ref_span(cigar2)
        tlen = end2 - pos1
        tags = ("RG:Z:rg1", "NM:i:0")
        self.record(name, 99, contig, pos1, mapq, cigar1, "=", pos2, tlen, s1, self.quals(len(s1)), tags)
        self.record(name, 147, contig, pos2, mapq, cigar2, "=", pos1, -tlen, s2, self.quals(len(s2)), tags)


def overhang_read(ref, splice, h, k, right, rng):
    """A 100-base unspliced read whose end reaches h bases into the intron
    (right: past the splice start; else before the splice end), with k
    mismatches among those h bases."""
    s, e = splice
    pos = s - (100 - h) if right else e - h
    seq = list(ref[pos:pos + 100])
    inside = range(100 - h, 100) if right else range(0, h)
    for i in list(inside)[:k]:
        seq[i] = mutate(seq[i])
    return pos, "".join(seq)


def fixed_cases(w, contig, ref):
    rng = w.rng
    # One N, soft clips; the splice [20040, 20540) is shared by all of them.
    w.pair("sp1_a", contig, ref, 20000, "10S40M500N50M", 20700, "100M")
    w.pair("sp1_b", contig, ref, 20010, "30M500N60M10S", 20800, "5S95M")
    w.pair("sp1_c", contig, ref, 19990, "50M500N50M", 20600, "100M")
    # Two N operations.
    w.pair("sp2_a", contig, ref, 30000, "30M200N40M300N30M", 30900, "100M")
    w.pair("sp2_b", contig, ref, 30010, "20M200N40M300N40M", 31000, "60M1000N40M")
    # Overhangs into [20040, 20540).
    for h in (2, 3, 40, 41):
        for k in (0, 1, 2):
            for right in (True, False):
                name = "ov%s_h%d_m%d" % ("R" if right else "L", h, k)
                pos, seq = overhang_read(ref, (20040, 20540), h, k, right, rng)
                mate = pos + 300 if right else pos - 300
                if right:
                    w.pair(name, contig, ref, pos, "100M", mate, "100M", seq1=seq)
                else:
                    s2 = bases_for(ref, mate, "100M", rng)
                    tlen = pos + 100 - mate
                    tags = ("RG:Z:rg1", "NM:i:%d" % k)
                    w.record(name, 163, contig, mate, 60, "100M", "=", pos, tlen, s2, w.quals(100), tags)
                    w.record(name, 83, contig, pos, 60, "100M", "=", mate, -tlen, seq, w.quals(100), tags)
    # Mapping quality 255, spliced and not.
    w.pair("q255_a", contig, ref, 40000, "50M800N50M", 41000, "100M", mapq=255)
    w.pair("q255_b", contig, ref, 40100, "100M", 40300, "100M", mapq=255)
    # Unmapped: one placed at its mate (MAPQ 255 kept on it), and a pair
    # without coordinates.
    s = bases_for(ref, 50000, "100M", rng)
    u = "".join(rng.choice("ACGT") for _ in range(100))
    w.record("unm_a", 73, contig, 50000, 255, "100M", "=", 50000, 0, s, w.quals(100), ("RG:Z:rg1",))
    w.record("unm_a", 133, contig, 50000, 255, "*", "=", 50000, 0, u, w.quals(100), ("RG:Z:rg1",))
    w.record("unm_b", 77, "*", -1, 0, "*", "*", -1, 0, u, w.quals(100), ("RG:Z:rg1",))
    w.record("unm_b", 141, "*", -1, 0, "*", "*", -1, 0, u[::-1], w.quals(100), ("RG:Z:rg1",))


def gene_models(seqs, order, rng):
    """Exon/intron structures every few kilobases of each contig: per
    contig a list of genes, each a list of exons [start, end)."""
    genes = {}
    for contig in order:
        length = len(seqs[contig])
        out, p = [], 1000
        while p + 8000 < length:
            exons, q = [], p
            for _ in range(rng.randint(2, 6)):
                e = q + rng.randint(20, 300)
                exons.append((q, e))
                q = e + rng.randint(100, 1500)
            out.append(exons)
            p = q + rng.randint(500, 3000)
        genes[contig] = out
    return genes


def spliced_cigar(exons, i, offset, length=100):
    """CIGAR and start of a read of `length` aligned bases beginning
    `offset` bases into exon i and running on through the next exons; None
    when the gene ends first."""
    start = exons[i][0] + offset
    parts, left, pos = [], length, start
    while left > 0:
        if i >= len(exons):
            return None
        take = min(left, exons[i][1] - pos)
        parts.append("%dM" % take)
        left -= take
        if left > 0:
            if i + 1 >= len(exons):
                return None
            parts.append("%dN" % (exons[i + 1][0] - exons[i][1]))
            pos = exons[i + 1][0]
        i += 1
    return start, "".join(parts)


def random_cases(w, seqs, order, count):
    """Pairs over all contigs: about a third of the first reads run through
    the junctions of the gene models (real RNA data shares few junctions
    among many reads), the rest unspliced, some soft-clipped; a few bases
    mismatch, a tenth has MAPQ 255."""
    rng = w.rng
    genes = gene_models(seqs, order, rng)
    weights = [len(seqs[c]) for c in order]
    for i in range(count):
        contig = rng.choices(order, weights)[0]
        ref = seqs[contig]
        length = len(ref)
        if length < 6000:
            continue
        pos = rng.randrange(0, length - 5000)
        kind = rng.random()
        cigar1 = None
        if kind < 0.3 and genes[contig]:
            exons = rng.choice(genes[contig])
            j = rng.randrange(len(exons))
            made = spliced_cigar(exons, j, rng.randrange(exons[j][1] - exons[j][0]))
            if made:
                pos, cigar1 = made
        if cigar1 is None:
            if kind < 0.4:
                c = rng.randint(1, 20)
                cigar1 = "%dS%dM" % (c, 100 - c)
            else:
                cigar1 = "100M"
        seq1 = list(bases_for(ref, pos, cigar1, rng))
        for _ in range(rng.randint(0, 2)):
            j = rng.randrange(len(seq1))
            seq1[j] = mutate(seq1[j])
        mate = pos + rng.randint(0, 400)
        mapq = 255 if rng.random() < 0.1 else 60
        w.pair("r%07d" % i, contig, ref, pos, cigar1, mate, "100M", mapq=mapq, seq1="".join(seq1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("out")
    ap.add_argument("--random", type=int, default=0)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    seqs, order = read_fasta(args.ref)
    w = Writer(random.Random(args.seed))
    fixed_cases(w, order[0], seqs[order[0]])
    random_cases(w, seqs, order, args.random)
    header = ["@HD\tVN:1.6\tSO:unsorted"]
    header += ["@SQ\tSN:%s\tLN:%d" % (c, len(seqs[c])) for c in order]
    header.append("@RG\tID:rg1\tSM:rna\tPL:ILLUMINA\tLB:lib1")
    sam = "\n".join(header + w.lines) + "\n"
    subprocess.run(["samtools", "sort", "-o", args.out, "-"], input=sam.encode(), check=True)
    subprocess.run(["samtools", "index", args.out], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
