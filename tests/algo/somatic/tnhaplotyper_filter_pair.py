#!/usr/bin/python3
"""A hand-made tumour-normal pair for the filters of TNhaplotyper that read
its annotators. Writes ref.fa, tumor.bam and normal.bam (sorted, indexed)
into the given folder and prints the three sites, 1-based:

  normal   an SNV whose normal has two alternate reads of base quality 20
  repeat   a deletion of one CA out of six in a dinucleotide repeat
  clustered an SNV whose alternate bases all lie within the last 5 aligned
           bases of their reads

Reads are single 100-base reads of mapping quality 60, on both strands,
tumour 60x (alternates at 0.4), normal 30x, from a fixed seed.
"""

import os
import random
import sys

import pysam

READ = 100


def main(out):
    rng = random.Random(5)
    length = 3000
    ref = [rng.choice("ACGT") for _ in range(length)]
    # The repeat: (CA)x6 at 1500, between bases that do not continue it.
    repeat = 1500
    ref[repeat - 1] = "G"
    ref[repeat:repeat + 12] = list("CA" * 6)
    ref[repeat + 12] = "T"
    ref = "".join(ref)
    snv_normal, snv_clustered = 600, 2400

    def alt_base(b):
        return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]

    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">chrT\n")
        for i in range(0, length, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))

    def write(name, group, reads):
        header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": "chrT", "LN": length}],
                  "RG": [{"ID": group, "SM": name.upper()}]}
        unsorted = os.path.join(out, name + ".unsorted.bam")
        with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
            for i, (pos, cigar, seq, quals) in enumerate(reads):
                a = pysam.AlignedSegment()
                a.query_name = "%s%d" % (group, i)
                a.flag = 16 if rng.random() < 0.5 else 0
                a.reference_id = 0
                a.reference_start = pos
                a.mapping_quality = 60
                a.cigartuples = cigar
                a.query_sequence = seq
                a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
                a.set_tag("RG", group)
                bam.write(a)
        pysam.sort("-o", os.path.join(out, name + ".bam"), unsorted)
        pysam.index(os.path.join(out, name + ".bam"))
        os.remove(unsorted)

    def plain(start, changes=()):
        seq = list(ref[start:start + READ])
        quals = [30] * READ
        for pos, base, q in changes:
            if start <= pos < start + READ:
                seq[pos - start] = base
                quals[pos - start] = q
        return (start, [(0, READ)], "".join(seq), quals)

    def deletion(start):
        # A read of the haplotype without the first CA of the repeat.
        hap = ref[:repeat] + ref[repeat + 2:]
        seq = hap[start:start + READ]
        left = repeat - start
        if left < 15 or left > READ - 15:
            return plain(start)
        return (start, [(0, left), (2, 2), (0, READ - left)], seq, [30] * READ)

    starts = lambda depth: sorted(rng.randrange(0, length - READ) for _ in range(depth * length // READ))

    tumor = []
    for s in starts(60):
        alt = rng.random() < 0.4
        if alt and s < repeat < s + READ:
            tumor.append(deletion(s))
            continue
        changes = []
        if alt:
            changes.append((snv_normal, alt_base(ref[snv_normal]), 30))
        tumor.append(plain(s, changes))
    # The clustered site: every alternate read ends 0 to 4 bases after it.
    for k in range(24):
        s = snv_clustered - (READ - 1) + k % 5
        tumor.append(plain(s, [(snv_clustered, alt_base(ref[snv_clustered]), 30)]))
    normal = []
    given = 0
    for s in starts(30):
        changes = []
        if s <= snv_normal < s + READ and given < 2:
            changes.append((snv_normal, alt_base(ref[snv_normal]), 20))
            given += 1
        normal.append(plain(s, changes))
    write("tumor", "t", tumor)
    write("normal", "n", normal)
    print("normal chrT:%d" % (snv_normal + 1))
    print("repeat chrT:%d" % repeat)
    print("clustered chrT:%d" % (snv_clustered + 1))


if __name__ == "__main__":
    main(sys.argv[1])
