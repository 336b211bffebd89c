#!/usr/bin/env python3
"""Writes a tumour/normal pair with one long active stretch, for the
shard-border tests of the region pipeline.

Contig c1 of 20,000 random bases; an SNV every 40 bases over [9000, 11400)
(60 SNVs, 2.4 kb) carried by 30% of the tumour's fragments; the normal has
none. Paired 150-base reads, inserts of 300 to 400, tumour about 60x, normal
about 30x, all of quality 35 and mapping quality 60, placed where they were
drawn (no aligner). The same files for the same seed.

Usage: border_fixture.py OUTDIR   (writes ref.fa, tumor.bam, normal.bam and
their indexes; needs samtools)
"""

import os
import random
import subprocess
import sys

LENGTH = 20000
SNV_FROM, SNV_TO, SNV_STEP = 9000, 11400, 40
READ, TUMOR_DEPTH, NORMAL_DEPTH, CARRIER_SHARE = 150, 60, 30, 0.3


def reads(name, genomes, weights, depth, rng):
    """SAM lines of read pairs drawn from genomes (chosen by weight)."""
    lines = []
    pairs = LENGTH * depth // (2 * READ)
    for k in range(pairs):
        genome = rng.choices(genomes, weights)[0]
        insert = rng.randint(300, 400)
        start = rng.randint(0, LENGTH - insert)
        first = genome[start:start + READ]
        second = genome[start + insert - READ:start + insert]
        qname = f"{name}{k}"
        mate = start + insert - READ
        rg = name.upper()
        qual = "D" * READ
        # First read forward, second reverse, a proper pair.
        lines.append(f"{qname}\t99\tc1\t{start + 1}\t60\t{READ}M\t=\t{mate + 1}\t{insert}\t{first}\t{qual}\tRG:Z:{rg}")
        lines.append(f"{qname}\t147\tc1\t{mate + 1}\t60\t{READ}M\t=\t{start + 1}\t{-insert}\t{second}\t{qual}\tRG:Z:{rg}")
    lines.sort(key=lambda l: int(l.split("\t")[3]))
    return lines


def write_bam(out, sample, lines):
    header = f"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:{LENGTH}\n@RG\tID:{sample}\tSM:{sample}\tPL:ILLUMINA\n"
    path = os.path.join(out, sample.lower() + ".bam")
    subprocess.run(["samtools", "view", "-b", "-o", path, "-"], input=(header + "\n".join(lines) + "\n").encode(),
                   check=True)
    subprocess.run(["samtools", "index", path], check=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(122)
    ref = "".join(rng.choice("ACGT") for _ in range(LENGTH))
    carrier = list(ref)
    for p in range(SNV_FROM, SNV_TO, SNV_STEP):
        carrier[p] = rng.choice([b for b in "ACGT" if b != ref[p]])
    carrier = "".join(carrier)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">c1\n")
        for i in range(0, LENGTH, 70):
            f.write(ref[i:i + 70] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)
    write_bam(out, "TUMOR", reads("tumor", [ref, carrier], [1 - CARRIER_SHARE, CARRIER_SHARE], TUMOR_DEPTH, rng))
    write_bam(out, "NORMAL", reads("normal", [ref], [1], NORMAL_DEPTH, rng))
    return 0


if __name__ == "__main__":
    sys.exit(main())
