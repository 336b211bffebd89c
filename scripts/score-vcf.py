#!/usr/bin/env python3
"""Score a query VCF against a truth VCF: SNP / INDEL precision, recall, F1.

Both files are first normalised with bcftools (must be on PATH):
    bcftools norm -f REF -a --atom-overlaps . -m -any -c w
i.e. complex alleles and MNPs are cut into SNPs and indels ("atomised"),
multi-allelic records are split into one record per ALT allele, indels are
left-aligned and trimmed against the reference. Two records then match when
CHROM, POS, REF and ALT are equal (allele match). A genotype match needs also
the same number of copies of that ALT allele in the sample's GT (1 = het,
2 = hom-alt; for a split 1/2 site each allele counts 1).

Query records are used when FILTER is PASS or '.', unless --all-filters, and
when QUAL >= --min-qual if that is given; a query record whose GT carries no
ALT allele (0/0, ./.) is ignored. With
--regions BED only records whose POS lies inside an interval are counted,
in both files.

Usage: score-vcf.py TRUTH.vcf[.gz] QUERY.vcf[.gz] REF.fa [--regions BED]
                    [--label NAME] [--all-filters] [--min-qual Q] [--tsv]
Python 3 standard library only.
"""
import argparse
import bisect
import subprocess
import sys


def read_bed(path):
    iv = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith(("#", "track", "browser")):
                continue
            c, a, b = line.split("\t")[:3]
            iv.setdefault(c, []).append((int(a), int(b)))
    out = {}
    for c, lst in iv.items():
        lst.sort()
        merged = []
        for a, b in lst:
            if merged and a <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], b)
            else:
                merged.append([a, b])
        out[c] = ([m[0] for m in merged], [m[1] for m in merged])
    return out


def in_regions(regions, chrom, pos1):
    if regions is None:
        return True
    r = regions.get(chrom)
    if not r:
        return False
    starts, ends = r
    i = bisect.bisect_right(starts, pos1 - 1) - 1
    return i >= 0 and pos1 - 1 < ends[i]


def normalised_records(vcf, ref):
    cmd = ["bcftools", "norm", "-f", ref, "-a", "--atom-overlaps", ".", "-m", "-any", "-c", "w", vcf]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line.startswith("#"):
            continue
        yield line.rstrip("\n").split("\t")
    err = p.stderr.read()
    if p.wait() != 0:
        sys.exit("bcftools norm failed on %s:\n%s" % (vcf, err))


def load(vcf, ref, regions, use_filter, min_qual=None):
    """Returns dict key -> alt copy count (None when the file has no GT)."""
    calls = {}
    for f in normalised_records(vcf, ref):
        chrom, pos, _id, r, alt, qual, filt = f[:7]
        if use_filter and filt not in ("PASS", "."):
            continue
        if min_qual is not None and (qual == "." or float(qual) < min_qual):
            continue
        if alt in (".", "*") or alt.startswith("<") or "[" in alt or "]" in alt:
            continue
        pos = int(pos)
        if not in_regions(regions, chrom, pos):
            continue
        copies = None
        if len(f) > 9:
            keys = f[8].split(":")
            if "GT" in keys:
                vals = f[9].split(":")
                gi = keys.index("GT")
                gt = vals[gi] if gi < len(vals) else "."
                alleles = gt.replace("|", "/").split("/")
                copies = sum(1 for a in alleles if a == "1")
                if copies == 0:
                    continue
        key = (chrom, pos, r.upper(), alt.upper())
        prev = calls.get(key)
        calls[key] = copies if prev is None else max(prev, copies or 0)
    return calls


def vtype(key):
    _c, _p, r, a = key
    if len(r) == 1 and len(a) == 1:
        return "SNP"
    if len(r) != len(a):
        return "INDEL"
    return "MNP"


def ratio(a, b):
    return a / b if b else float("nan")


def f1(p, r):
    return 2 * p * r / (p + r) if p + r > 0 else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("truth")
    ap.add_argument("query")
    ap.add_argument("ref")
    ap.add_argument("--regions", help="BED of regions to score (POS inside an interval)")
    ap.add_argument("--label", default=None, help="name printed in the first column")
    ap.add_argument("--all-filters", action="store_true", help="also count query records that failed a filter")
    ap.add_argument("--min-qual", type=float, default=None, help="ignore query records with QUAL below this (or '.')")
    ap.add_argument("--tsv", action="store_true", help="tab-separated output with a header line")
    args = ap.parse_args()

    regions = read_bed(args.regions) if args.regions else None
    truth = load(args.truth, args.ref, regions, True)
    query = load(args.query, args.ref, regions, not args.all_filters, args.min_qual)
    label = args.label or args.query

    rows = []
    for t in ("SNP", "INDEL", "ALL"):
        tk = {k for k in truth if t == "ALL" or vtype(k) == t}
        qk = {k for k in query if t == "ALL" or vtype(k) == t}
        tp = len(tk & qk)
        fp = len(qk - tk)
        fn = len(tk - qk)
        prec, rec = ratio(tp, tp + fp), ratio(tp, tp + fn)
        gtp = sum(1 for k in tk & qk if truth[k] is not None and truth[k] == query[k])
        gprec, grec = ratio(gtp, len(qk)), ratio(gtp, len(tk))
        rows.append((label, t, len(tk), len(qk), tp, fp, fn, prec, rec, f1(prec, rec),
                     gtp, gprec, grec, f1(gprec, grec)))

    head = ("query", "type", "truth", "calls", "TP", "FP", "FN", "precision", "recall", "F1",
            "GT_TP", "GT_precision", "GT_recall", "GT_F1")
    if args.tsv:
        print("\t".join(head))
        for r in rows:
            print("\t".join(str(x) if isinstance(x, (int, str)) else "%.4f" % x for x in r))
        return
    w = max(len(head[0]), max(len(r[0]) for r in rows))
    fmt_h = "%-" + str(w) + "s  %-5s %7s %7s %7s %6s %6s %9s %7s %7s %7s %9s %7s %7s"
    print(fmt_h % head)
    for r in rows:
        print(("%-" + str(w) + "s  %-5s %7d %7d %7d %6d %6d %9.4f %7.4f %7.4f %7d %9.4f %7.4f %7.4f") % r)


if __name__ == "__main__":
    main()
