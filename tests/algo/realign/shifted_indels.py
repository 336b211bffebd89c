#!/usr/bin/env python3
"""Writes shifted.bam (sorted, indexed) into OUTDIR: reads on REF that carry
one homopolymer deletion and one insertion of a dinucleotide repeat unit, each
read with its indel written at a different, equivalent place inside the run
(never the left-most one), so that local realignment has to move them all to
the left-most place.

usage: shifted_indels.py REF OUTDIR
Prints one line per indel: "deletion CONTIG LEFTMOST_POS1 RUN_LENGTH" and
"insertion CONTIG LEFTMOST_POS1 UNIT".
"""
import os
import random
import subprocess
import sys

READ_LEN = 100
CARRIERS = 30
BACKGROUND = 40


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def find_homopolymer(seq, start, length):
    for i in range(start, len(seq) - 400):
        run = seq[i:i + length]
        if len(set(run)) == 1 and run[0] in "ACGT" and seq[i - 1] != run[0] and seq[i + length] != run[0]:
            return i
    raise SystemExit("no homopolymer")


def find_dinucleotide_repeat(seq, start, units):
    for i in range(start, len(seq) - 400):
        unit = seq[i:i + 2]
        if unit[0] == unit[1] or any(c not in "ACGT" for c in unit):
            continue
        if seq[i:i + 2 * units] == unit * units and seq[i - 2:i] != unit and seq[i + 2 * units:i + 2 * units + 2] != unit:
            return i
    raise SystemExit("no repeat")


def sam_line(name, flag, contig, pos0, cigar, bases, rng):
    quals = "".join(chr(33 + rng.choice((30, 35, 40))) for _ in bases)
    return "\t".join([name, str(flag), contig, str(pos0 + 1), "60", cigar, "*", "0", "0", bases, quals])


def main():
    ref_path, outdir = sys.argv[1], sys.argv[2]
    rng = random.Random(58)
    ref = read_fasta(ref_path)
    contig = "NC_016833.1"
    seq = ref[contig]
    lines = []
    # Homopolymer of 6: the sample lacks one base of it.
    h = find_homopolymer(seq, 20000, 6)
    hap = seq[:h] + seq[h + 1:]
    for n in range(CARRIERS):
        shift = 1 + n % 5                      # the deletion written at h + shift, never at h
        left = rng.randint(20, READ_LEN - 20)  # bases before the deleted one
        start = h + shift - left
        bases = hap[start:start + READ_LEN]
        cigar = "%dM1D%dM" % (left, READ_LEN - left)
        lines.append(sam_line("del%02d" % n, 16 if n % 2 else 0, contig, start, cigar, bases, rng))
    print("deletion %s %d 6" % (contig, h))  # VCF POS of the anchor base
    # Dinucleotide repeat of 4 units: the sample has a fifth.
    s = find_dinucleotide_repeat(seq, 60000, 4)
    unit = seq[s:s + 2]
    hap = seq[:s] + unit + seq[s:]
    for n in range(CARRIERS):
        shift = 2 * (1 + n % 4)                # the insertion written after s + shift
        left = rng.randint(20, READ_LEN - 22)
        start = s + shift - left
        bases = hap[start:start + READ_LEN]
        cigar = "%dM2I%dM" % (left, READ_LEN - left - 2)
        lines.append(sam_line("ins%02d" % n, 16 if n % 2 else 0, contig, start, cigar, bases, rng))
    print("insertion %s %d %s" % (contig, s, unit))
    # Reference reads around both, so the sites are not homozygous only.
    for n, centre in enumerate([h] * (BACKGROUND // 2) + [s] * (BACKGROUND // 2)):
        start = centre - rng.randint(10, READ_LEN - 10)
        lines.append(sam_line("ref%02d" % n, 0, contig, start, "%dM" % READ_LEN, seq[start:start + READ_LEN], rng))

    header = "@HD\tVN:1.6\tSO:unsorted\n"
    with open(ref_path + ".fai") as fai:
        for line in fai:
            f = line.split("\t")
            header += "@SQ\tSN:%s\tLN:%s\n" % (f[0], f[1])
    header += "@RG\tID:shifted\tSM:shifted\tPL:ILLUMINA\n"
    sam = header + "".join(l + "\tRG:Z:shifted\n" for l in lines)
    out = os.path.join(outdir, "shifted.bam")
    subprocess.run(["samtools", "sort", "-o", out, "-"], input=sam.encode(), check=True)
    subprocess.run(["samtools", "index", out], check=True)


if __name__ == "__main__":
    main()
