#!/usr/bin/env python3
"""Writes a small gene table in the RefSeq transcript layout for the three
plasmid contigs of data/ref.fa, for CoverageMetrics' gene summaries.

It holds: genes with several exons; one gene name on two contigs; a
transcript whose coding status is incomplete (kept) and one whose coding
span is empty (a non-coding transcript, dropped); a gene with two coding
transcripts; a transcript with an unknown coding status (dropped).

Usage: make_gene_table.py OUT
"""

import sys

# (name, chrom, strand, txStart, txEnd, cdsStart, cdsEnd, exons, name2,
#  cdsStartStat, cdsEndStat); coordinates 0-based, ends exclusive.
TRANSCRIPTS = [
    ("NM_0001", "NC_016833.1", "+", 200, 3000, 300, 2800,
     [(200, 600), (1200, 1500), (2500, 3000)], "geneA", "cmpl", "cmpl"),
    ("NM_0002", "NC_016833.1", "-", 50100, 52000, 50200, 51900,
     [(50100, 50400), (51000, 52000)], "geneB", "cmpl", "cmpl"),
    ("NM_0003", "NC_016833.1", "-", 50150, 51500, 50300, 51400,
     [(50150, 50350), (51100, 51500)], "geneB", "cmpl", "incmpl"),
    ("NM_0004", "NC_016823.1", "+", 900, 2100, 1000, 2000,
     [(900, 1100), (1800, 2100)], "geneC", "incmpl", "cmpl"),
    ("NR_0005", "NC_016823.1", "+", 3000, 4000, 4000, 4000,
     [(3000, 3500), (3700, 4000)], "ncRNA1", "none", "none"),
    ("NM_0006", "NC_016834.1", "+", 4500, 6000, 4600, 5900,
     [(4500, 5000), (5500, 6000)], "geneA", "cmpl", "cmpl"),
    ("NM_0007", "NC_016834.1", "+", 7000, 8000, 7100, 7900,
     [(7000, 8000)], "geneD", "unk", "cmpl"),
    ("NM_0008", "NC_016833.1", "+", 120500, 124000, 120600, 123900,
     [(120500, 121000), (122000, 122500), (123500, 124000)], "geneE", "cmpl", "cmpl"),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "w") as out:
        out.write("#bin\tname\tchrom\tstrand\ttxStart\ttxEnd\tcdsStart\tcdsEnd\texonCount\texonStarts\t"
                  "exonEnds\tscore\tname2\tcdsStartStat\tcdsEndStat\texonFrames\n")
        for (name, chrom, strand, tx0, tx1, cds0, cds1, exons, name2, s0, s1) in TRANSCRIPTS:
            starts = "".join("%d," % e[0] for e in exons)
            ends = "".join("%d," % e[1] for e in exons)
            frames = "".join("0," for _ in exons)
            out.write("\t".join(str(x) for x in (
                0, name, chrom, strand, tx0, tx1, cds0, cds1, len(exons), starts, ends, 0, name2, s0, s1,
                frames)) + "\n")


if __name__ == "__main__":
    main()
