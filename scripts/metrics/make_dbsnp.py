#!/usr/bin/env python3
"""Writes a "dbSNP" for the variant-calling metrics from a truth VCF and a
call set: every seventh truth record is dropped; every
SNP call that the truth lacks, and every ninth SNP call, get a record with
other alleles at their position, and every third indel call known to the
truth gets a deletion starting one base earlier that covers its position in
place of its own record, so that known and novel calls of both kinds occur
and each way of matching is used. The output is plain VCF text, sorted like the truth.

Usage: make_dbsnp.py REF.fa TRUTH.vcf.gz CALLS.vcf.gz OUT.vcf
"""

import gzip
import sys


def records(path):
    header, body = [], []
    with gzip.open(path, "rt") as f:
        for line in f:
            (header if line.startswith("#") else body).append(line.rstrip("\n").split("\t"))
    return header, body


def fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ref = fasta(sys.argv[1])
    header, truth = records(sys.argv[2])
    _, calls = records(sys.argv[3])
    contigs = []
    for h in header:
        if h[0].startswith("##contig=<ID="):
            contigs.append(h[0][len("##contig=<ID="):].split(",")[0].rstrip(">"))
    kept = [r for i, r in enumerate(truth) if i % 7 != 3]
    byPos = {(r[0], r[1]): r for r in kept}
    inTruth = {(r[0], r[1]) for r in truth}
    added = []
    for i, c in enumerate(calls):
        allele, alt = c[3], c[4].split(",")[0]
        key = (c[0], c[1])
        if len(allele) == 1 and len(alt) == 1:
            if key not in inTruth or i % 9 == 7:
                # Known at the position, with other alleles.
                byPos.pop(key, None)
                added.append([c[0], c[1], ".", allele, "T" if allele != "T" else "C", ".", "PASS", "VT=SNP"])
        elif i % 3 == 1 and key in byPos:
            # A deletion one base earlier whose span covers the call's start.
            byPos.pop(key)
            pos = int(c[1]) - 1
            before = ref[c[0]][pos - 1]
            added.append([c[0], str(pos), ".", before + allele[0], before, ".", "PASS", "VT=INDEL"])
    kept = list(byPos.values())
    order = {name: i for i, name in enumerate(contigs)}
    rows = [r[:8] for r in kept] + added
    rows.sort(key=lambda r: (order.get(r[0], len(order)), int(r[1])))
    with open(sys.argv[4], "w") as out:
        for h in header:
            if h[0].startswith("##"):
                out.write(h[0] + "\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for r in rows:
            out.write("\t".join(r) + "\n")


if __name__ == "__main__":
    main()
