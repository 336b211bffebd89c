#!/usr/bin/env python3
"""Counts what base-quality recalibration should count, written apart from the
C++ code: the mismatch observations and errors of the reads of a SAM text.

usage: count_oracle.py READS.sam REF.fa [KNOWN.vcf.gz]

Counted reads: mapped, not secondary, not QC-failed, not duplicates, mapping
quality neither 0 nor 255, no N in the CIGAR. Counted bases: the M and I bases
between the soft clips that are A, C, G or T with quality 6 or more. Prints
"observations unmasked mismatches": all counted bases, those not covered by a
known site, and the M bases differing from the reference (known sites
included, as a counting run without known sites sees them).
"""
import gzip
import re
import sys


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.upper())
    if name:
        seqs[name] = "".join(parts)
    return seqs


def read_sites(path):
    sites = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.split("\t")
            start = int(col[1]) - 1
            sites.setdefault(col[0], []).append((start, start + len(col[3])))
    return sites


def read_offset_of_ref(elements, ref):
    """Read offset (from the first element) of a reference offset."""
    r = x = 0
    for kind, n in elements:
        if kind in "M=X":
            if ref < x + n:
                return r + (ref - x)
            r += n
            x += n
        elif kind == "I":
            r += n
        elif kind == "D":
            if ref < x + n:
                return r - 1
            x += n
    return 0


def main():
    ref = read_fasta(sys.argv[2])
    sites = read_sites(sys.argv[3]) if len(sys.argv) > 3 else {}
    observations = unmasked = mismatches = 0
    for line in open(sys.argv[1]):
        if line.startswith("@"):
            continue
        col = line.rstrip("\n").split("\t")
        flag, contig, pos, mapq, cigar, seq, qual = int(col[1]), col[2], int(col[3]) - 1, int(col[4]), col[5], col[9], col[10]
        if flag & (0x4 | 0x100 | 0x200 | 0x400) or mapq in (0, 255) or "N" in cigar or cigar == "*":
            continue
        ops = [(k, int(n)) for n, k in re.findall(r"(\d+)([MIDNSHP=X])", cigar) if k != "H"]
        lead = ops[0][1] if ops[0][0] == "S" else 0
        if ops[0][0] == "S":
            ops = ops[1:]
        if ops and ops[-1][0] == "S":
            ops = ops[:-1]
        bases, quals = seq[lead:], [ord(c) - 33 for c in qual[lead:]]
        span = sum(n for k, n in ops if k in "MD=X")
        counted = sum(n for k, n in ops if k in "MI=X")
        masked = [False] * counted
        for b, e in sites.get(contig, []):
            if e <= pos or b >= pos + span:
                continue
            first = 0 if b <= pos else max(0, read_offset_of_ref(ops, b - pos))
            last = read_offset_of_ref(ops, e - 1 - pos) + 1 if e <= pos + span else counted
            for i in range(first, min(last, counted)):
                masked[i] = True
        r = x = 0
        for kind, n in ops:
            for j in range(n):
                if kind in "MI=X":
                    i = r + j
                    if bases[i] in "ACGT" and quals[i] >= 6:
                        observations += 1
                        unmasked += not masked[i]
                    if kind != "I" and bases[i] != ref[contig][pos + x + j]:
                        mismatches += 1
            if kind in "MI=X":
                r += n
            if kind in "MD=X":
                x += n
    print(observations, unmasked, mismatches)


main()
