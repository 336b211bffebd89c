#!/usr/bin/python3
"""Writes a synthetic call set for the recalibration tests.

  synthetic_calls.py OUTDIR N SEED

OUTDIR/calls.vcf: N SNP sites on NC_016833.1 (every 50 bases from 1000),
annotations QD, FS and SOR drawn from one of two multivariate normals: "good"
sites (70 %) around (20, 2, 1), "bad" ones around (5, 20, 3) with a wider
spread. About 3 % of the values are missing (absent key), FS is exactly 0.0
at a tenth of the good sites (the jitter path), one site in 40 is an
insertion. OUTDIR/resource.vcf: every other good SNP site. OUTDIR/labels.tsv:
POS and the hidden label (1 good, 0 bad).
"""
import os
import sys

import numpy as np


def main():
    out, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    header = ("##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
              "##contig=<ID=NC_016823.1,length=5153>\n##contig=<ID=NC_016834.1,length=8953>\n"
              "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
              "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
              "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"SOR\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    calls, resource, labels = [header], [header], []
    good_mean, bad_mean = np.array([20.0, 2.0, 1.0]), np.array([5.0, 20.0, 3.0])
    good_cov = np.array([[9.0, 0.5, 0.1], [0.5, 2.0, 0.2], [0.1, 0.2, 0.3]])
    bad_cov = np.array([[16.0, -2.0, 0.0], [-2.0, 36.0, 1.0], [0.0, 1.0, 1.5]])
    bases = "ACGT"
    for i in range(n):
        pos = 1000 + 50 * i
        good = rng.random() < 0.7
        x = rng.multivariate_normal(good_mean, good_cov) if good else rng.multivariate_normal(bad_mean, bad_cov)
        if good and rng.random() < 0.1:
            x[1] = 0.0
        indel = i % 40 == 39
        ref = bases[i % 4]
        alt = ref + "T" if indel else bases[(i + 1 + (i // 4) % 3) % 4]
        info = []
        for key, value in zip(("QD", "FS", "SOR"), x):
            if rng.random() < 0.03:
                continue
            info.append("%s=%.3f" % (key, value))
        qual = "%.2f" % (abs(x[0]) * 10)
        calls.append("NC_016833.1\t%d\t.\t%s\t%s\t%s\t.\t%s\n" % (pos, ref, alt, qual, ";".join(info) or "."))
        labels.append("%d\t%d\n" % (pos, 1 if good else 0))
        if good and not indel and i % 2 == 0:
            resource.append("NC_016833.1\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (pos, ref, alt))
    for name, lines in (("calls.vcf", calls), ("resource.vcf", resource), ("labels.tsv", labels)):
        with open(os.path.join(out, name), "w") as f:
            f.writelines(lines)


main()
