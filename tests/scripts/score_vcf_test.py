#!/usr/bin/env python3
"""scripts/score-vcf.py on the shipped truth and a query made from it: one SNP
missed, one false SNP, one genotype wrong, one indel failing its filter and
one below the quality floor, one false SNP outside the regions. The counts of
each row follow from what was changed, with and without --all-filters and
--min-qual.

Usage: score_vcf_test.py SOURCE_ROOT   (exit 0 when every case behaves)
"""

import gzip
import os
import subprocess
import sys
import tempfile


def ref_base(fasta, contig, pos1):
    seq, name = [], None
    with open(fasta) as f:
        for line in f:
            if line.startswith(">"):
                if name == contig:
                    break
                name = line[1:].split()[0]
            elif name == contig:
                seq.append(line.strip())
    return "".join(seq)[pos1 - 1]


def make_query(truth, fasta, out):
    lines = []
    with gzip.open(truth, "rt") as f:
        for line in f:
            if line.startswith("#CHROM"):
                lines.append('##FILTER=<ID=LowQual,Description="Low quality">\n')
            if line.startswith("#"):
                lines.append(line)
                continue
            c = line.rstrip("\n").split("\t")
            pos = int(c[1])
            c[5] = "50"
            if pos == 581:        # hom-alt SNP: missed
                continue
            if pos == 5133:       # het SNP called hom-alt
                c[9] = "1/1"
            if pos == 1807:       # indel failing a filter
                c[6] = "LowQual"
            if pos == 5901:       # indel below the quality floor
                c[5] = "5"
            lines.append("\t".join(c) + "\n")
    contig = "NC_016833.1"
    header, body = [l for l in lines if l.startswith("#")], [l for l in lines if not l.startswith("#")]
    for pos in (100, 2000):       # a false SNP outside the regions, one inside
        r = ref_base(fasta, contig, pos)
        alt = "A" if r != "A" else "C"
        body.append(f"{contig}\t{pos}\t.\t{r}\t{alt}\t50\tPASS\t.\tGT\t0/1\n")
    body.sort(key=lambda l: (l.split("\t")[0] != contig, l.split("\t")[0], int(l.split("\t")[1])))
    with open(out, "w") as f:
        f.writelines(header + body)


def score(root, query, *options):
    data = os.path.join(root, "data")
    r = subprocess.run([sys.executable, os.path.join(root, "scripts", "score-vcf.py"),
                        os.path.join(data, "truth.vcf.gz"), query, os.path.join(data, "ref.fa"),
                        "--regions", os.path.join(data, "confident.bed"), "--tsv", *options],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"score-vcf.py {' '.join(options)} failed: {r.stderr}")
    rows = [l.split("\t") for l in r.stdout.splitlines()]
    head = rows[0]
    return {row[1]: {k: row[head.index(k)] for k in ("truth", "calls", "TP", "FP", "FN", "GT_TP")} for row in rows[1:]}


def main():
    root = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        query = os.path.join(d, "query.vcf")
        make_query(os.path.join(root, "data", "truth.vcf.gz"), os.path.join(root, "data", "ref.fa"), query)
        # truth, calls, TP, FP, FN, GT_TP per type; the shipped truth has 247
        # SNP and 42 indel alleles in the regions.
        cases = [
            ((), {"SNP": (247, 247, 246, 1, 1, 245), "INDEL": (42, 41, 41, 0, 1, 41)}),
            (("--all-filters",), {"SNP": (247, 247, 246, 1, 1, 245), "INDEL": (42, 42, 42, 0, 0, 42)}),
            (("--min-qual", "10"), {"SNP": (247, 247, 246, 1, 1, 245), "INDEL": (42, 40, 40, 0, 2, 40)}),
        ]
        for options, wanted in cases:
            got = score(root, query, *options)
            for vtype, numbers in wanted.items():
                have = tuple(int(got[vtype][k]) for k in ("truth", "calls", "TP", "FP", "FN", "GT_TP"))
                if have != numbers:
                    failures.append(f"{' '.join(options) or 'defaults'} {vtype}: {have}, wanted {numbers}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
