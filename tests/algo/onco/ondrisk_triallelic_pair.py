#!/usr/bin/python3
"""A hand-made tumour-normal pair with one tri-allelic somatic site: at
chrT:1201 (1-based) 30% of the tumour reads carry one alternate base and 30%
another; the normal (30x) carries neither. Writes ref.fa, tumor.bam and
normal.bam (sorted, indexed) into the given folder. Single 100-base reads of
mapping quality 60 and base quality 30 on both strands, tumour 80x, from a
fixed seed.
"""
import os
import random
import sys

import pysam

READ = 100


def main(out):
    rng = random.Random(7)
    length = 3000
    ref = "".join(rng.choice("ACGT") for _ in range(length))
    site = 1200
    alts = [b for b in "ACGT" if b != ref[site]][:2]
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">chrT\n")
        for i in range(0, length, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))

    def write(name, group, starts, fraction):
        header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": "chrT", "LN": length}],
                  "RG": [{"ID": group, "SM": name.upper()}]}
        unsorted = os.path.join(out, name + ".unsorted.bam")
        with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
            for i, start in enumerate(starts):
                seq = list(ref[start:start + READ])
                if start <= site < start + READ:
                    draw = rng.random()
                    if draw < fraction:
                        seq[site - start] = alts[0]
                    elif draw < 2 * fraction:
                        seq[site - start] = alts[1]
                a = pysam.AlignedSegment()
                a.query_name = "%s%d" % (group, i)
                a.flag = 16 if rng.random() < 0.5 else 0
                a.reference_id = 0
                a.reference_start = start
                a.mapping_quality = 60
                a.cigartuples = [(0, READ)]
                a.query_sequence = "".join(seq)
                a.query_qualities = pysam.qualitystring_to_array("?" * READ)
                a.set_tag("RG", group)
                bam.write(a)
        pysam.sort("-o", os.path.join(out, name + ".bam"), unsorted)
        pysam.index(os.path.join(out, name + ".bam"))
        os.remove(unsorted)

    starts = lambda depth: sorted(rng.randrange(0, length - READ) for _ in range(depth * length // READ))
    write("tumor", "t", starts(80), 0.3)
    write("normal", "n", starts(30), 0.0)
    print("chrT:%d %s>%s,%s" % (site + 1, ref[site], alts[0], alts[1]))


if __name__ == "__main__":
    main(sys.argv[1])
